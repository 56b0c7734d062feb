// Two tunnel controllers on the direct system, one in the test's namespace and one in a second
// namespace joined by a veth pair, each configured from a plan made for the other: traffic
// crosses the tunnel, the provider queries read the interface, and stopping removes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "CorvaneVPN/linux/vpn_direct_tunnel_system.h"
#include "CorvaneVPN/linux/wireguard_device.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"
#include "CorvaneVPN/vpn_tunnel_plan.h"
#include "OmbrelKit/crypto/x25519.h"
#include "base/base64.h"
#include "support/temp_home.h"
#include "tunnel_manager_env.h"

namespace ombrel {
namespace {

constexpr const char* kPeerNamespace = "ombrel-direct-peer";
constexpr const char* kApplication = "com.tamsovern.ombrel.client";

// A thread living in another network namespace; work handed to it runs there, so sockets,
// ioctls and child processes it makes belong to that namespace.
class NamespaceThread {
 public:
  explicit NamespaceThread(const std::string& name) {
    std::promise<bool> joined;
    auto ready = joined.get_future();
    thread_ = std::thread([this, name, &joined] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      joined.set_value(ok);
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !work_.empty(); });
          work = std::move(work_.front());
          work_.pop_front();
        }
        if (!work) return;
        work();
      }
    });
    joinedNamespace_ = ready.get();
  }
  ~NamespaceThread() {
    post(nullptr);
    thread_.join();
  }

  bool joinedNamespace() const { return joinedNamespace_; }

  template <typename F>
  auto run(F work) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    ready_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool joinedNamespace_ = false;
  std::thread thread_;
};

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

// Accepts one connection on `address:port` and answers its bytes with "pong:" and them.
int listenOn(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  auto in = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void echoOnce(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  char buffer[64];
  ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  if (n > 0) {
    std::string reply = "pong:" + std::string(buffer, static_cast<std::size_t>(n));
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

std::string exchange(const char* address, std::uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Generous: the first packet waits for the WireGuard handshake on a loaded machine.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  auto in = ipv4(address, port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct Side {
  std::string interfaceName;
  const char* underlay;  // the veth address its peer sends to
  std::uint16_t listenPort;
  std::string tunnelAddress;
  crypto::X25519PrivateKey key;
  std::shared_ptr<VPNKeychain> keychain;
  std::shared_ptr<DirectTunnelSystem> system;
  std::unique_ptr<VPNTunnelController> controller;

  void open(const std::filesystem::path& root) {
    keychain = std::make_shared<FileKeychain>(root / (interfaceName + "-keychain.json"));
    system = std::make_shared<DirectTunnelSystem>(
        keychain, DirectTunnelSystem::Options{.recordsFile = root / (interfaceName + ".json"),
                                              .interfaceName = interfaceName});
    controller = std::make_unique<VPNTunnelController>(
        VPNTunnelController::Options{.providerIdentifier = std::string(kApplication) + ".vpn",
                                     .accessGroup = "group.direct",
                                     .applicationIdentifier = kApplication,
                                     .system = system,
                                     .keychain = keychain});
  }
  // Prepares and starts the tunnel towards `peer`.
  void connectTo(const Side& peer) {
    controller->reload();
    controller->prepareTest(VPNTunnelPlan(tunnelAddress, peer.tunnelAddress, peer.key.publicKey(),
                                          VPNEndpoint(peer.underlay, peer.listenPort)),
                            key, listenPort);
    controller->startTest();
  }
};

class DirectTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaceSkipReason().empty()) GTEST_SKIP() << testing::namespaceSkipReason();
    std::string peer = kPeerNamespace;
    ASSERT_TRUE(testing::run("ip netns add " + peer));
    ASSERT_TRUE(
        testing::run("ip link add ve-direct-a type veth peer name ve-direct-b netns " + peer +
                     " && ip addr add 10.77.0.1/24 dev ve-direct-a && ip link set ve-direct-a up"
                     " && ip -n " +
                     peer +
                     " addr add 10.77.0.2/24 dev ve-direct-b"
                     " && ip -n " +
                     peer +
                     " link set ve-direct-b up"
                     " && ip -n " +
                     peer + " link set lo up"));
  }
  void TearDown() override {
    if (testing::namespaceSkipReason().empty()) {
      testing::run("ip link del ve-direct-a 2>/dev/null; ip netns del " +
                   std::string(kPeerNamespace));
    }
  }

  test::TempHome home;
};

TEST_F(DirectTunnelTest, TwoSidesConnectAnswerQueriesAndRemoveTheirInterfacesOnStop) {
  NamespaceThread peerThread(kPeerNamespace);
  ASSERT_TRUE(peerThread.joinedNamespace());
  Side a{"ombrel-da", "10.77.0.1", 51901, "198.19.4.1", crypto::X25519PrivateKey(Bytes(32, 0x21))};
  Side b{"ombrel-db", "10.77.0.2", 51902, "198.19.4.2", crypto::X25519PrivateKey(Bytes(32, 0x22))};
  a.open(home.root());
  b.open(home.root());

  a.connectTo(b);
  peerThread.run([&] { b.connectTo(a); });
  EXPECT_EQ(a.controller->status(), VPNConnectionStatus::connected);
  EXPECT_EQ(peerThread.run([&] { return b.controller->status(); }), VPNConnectionStatus::connected);
  auto link = testing::run("ip -o addr show dev ombrel-da");
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("198.19.4.1 peer 198.19.4.2/32"), std::string::npos) << *link;
  EXPECT_NE(testing::run("ip -o link show dev ombrel-da").value_or("").find("mtu 1280"),
            std::string::npos);

  int listener = peerThread.run([] { return listenOn("198.19.4.2", 7001); });
  ASSERT_GE(listener, 0);
  std::thread server([&] { echoOnce(listener); });
  EXPECT_EQ(exchange("198.19.4.2", 7001, "ping"), "pong:ping");
  server.join();
  ::close(listener);

  // Both sides handshook: each reports the other's key, counters and where it heard it from.
  auto summary = a.controller->runtimeSummary();
  EXPECT_EQ(
      summary.rfind(
          "wg ombrel-da peer " + base64::encode(b.key.publicKey()).substr(0, 8) + " handshake ", 0),
      0u)
      << summary;
  EXPECT_NE(summary.find(" rx "), std::string::npos);
  EXPECT_EQ(a.controller->discoverEndpoint(), "10.77.0.2:51902");
  EXPECT_EQ(peerThread.run([&] { return b.controller->discoverEndpoint(); }), "10.77.0.1:51901");
  auto peers = testing::wgPeers("ombrel-da");
  ASSERT_EQ(peers.count(base64::encode(b.key.publicKey())), 1u);
  EXPECT_EQ(peers[base64::encode(b.key.publicKey())].allowedIPs, "198.19.4.2/32");

  // Another controller over the same records (as after a restart that left the tunnel up)
  // adopts the running interface and keeps only its own peer on it.
  const std::string stray = base64::encode(Bytes(32, 0x09));
  ASSERT_TRUE(testing::run("wg set ombrel-da peer " + stray + " allowed-ips 198.19.4.200/32"));
  Side again{"ombrel-da", "10.77.0.1", 51901, "198.19.4.1", a.key};
  again.open(home.root());
  again.controller->reload();
  ASSERT_TRUE(again.controller->hasConfiguration());
  again.controller->startTest();
  peers = testing::wgPeers("ombrel-da");
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.count(base64::encode(b.key.publicKey())), 1u);
  EXPECT_EQ(again.controller->discoverEndpoint(), "10.77.0.2:51902");

  again.controller->stopTest();
  peerThread.run([&] { b.controller->stopTest(); });
  EXPECT_FALSE(testing::run("ip link show dev ombrel-da 2>/dev/null"));
  EXPECT_FALSE(testing::run("ip -n " + std::string(kPeerNamespace) +
                            " link show dev ombrel-db 2>/dev/null"));
  EXPECT_EQ(again.controller->status(), VPNConnectionStatus::disconnected);
  EXPECT_THROW(again.controller->runtimeSummary(), VPNError);
  a.controller->stopTest();
  peerThread.run([&] { b.controller.reset(); });
}

TEST(WireGuardBackendChoice, KernelWhenItsFamilyAnswersElseWireGuardGo) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> before, after;  // the family before and after adding a link
    std::optional<std::string> linkResult;
    WireGuardBackend backend;
    bool linkCreated, linkDeleted;
  } cases[] = {
      {"module loaded", 21, 21, std::nullopt, WireGuardBackend::kernel, false, false},
      {"module loads for the link", std::nullopt, 22, std::nullopt, WireGuardBackend::kernel, true,
       false},
      {"no module", std::nullopt, std::nullopt, "Operation not supported",
       WireGuardBackend::wireguardGo, false, false},
      {"a tun of that name", std::nullopt, std::nullopt, "exists", WireGuardBackend::wireguardGo,
       false, false},
      {"link made but no family", std::nullopt, std::nullopt, std::nullopt,
       WireGuardBackend::wireguardGo, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool added = false, deleted = false;
    WireGuardProbe probe{[&] { return added ? c.after : c.before; },
                         [&](const std::string&) {
                           added = true;
                           return c.linkResult;
                         }};
    auto choice =
        chooseWireGuardBackend(probe, "ombrel0", [&](const std::string&) { deleted = true; });
    EXPECT_EQ(choice.backend, c.backend);
    EXPECT_EQ(choice.linkCreated, c.linkCreated);
    EXPECT_EQ(deleted, c.linkDeleted);
    if (c.backend == WireGuardBackend::kernel) {
      EXPECT_EQ(choice.family, added ? *c.after : *c.before);
    }
    EXPECT_FALSE(choice.reason.empty());
  }
}

}  // namespace
}  // namespace ombrel
