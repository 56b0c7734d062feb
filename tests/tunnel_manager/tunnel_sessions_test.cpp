// The bookkeeping in-process over a real wireguard-go device, with the clock in the test's
// hands: expiry, renewal, strays; and the host key's storage.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CorvaneVPN/linux/wireguard_device.h"
#include "base/base64.h"
#include "tools/ombrel-tunnel-manager/host_wireguard_key.h"
#include "tools/ombrel-tunnel-manager/tunnel_sessions.h"
#include "tunnel_manager_env.h"

namespace ombrel {
namespace {

using Request = CorvaneTunnelManager::Request;
constexpr const char* kInterface = "omsessions0";
constexpr std::int64_t kIdle = 300;
constexpr std::int64_t kStart = 1'900'000'000;

class TunnelSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaceSkipReason().empty()) GTEST_SKIP() << testing::namespaceSkipReason();
    char pattern[] = "/tmp/tunnel-sessions-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    device_.close();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  WireGuardDevice device_;
};

Request activate(std::uint8_t seed) {
  std::array<std::uint8_t, 16> id{};
  id.fill(seed);
  return Request::activate(UUID(id), Bytes(32, seed), Bytes(32, seed), true);
}

TEST_F(TunnelSessionsTest, IdleSessionsExpireRenewedOnesStayAndStraysGo) {
  std::string error;
  auto key = HostWireGuardKey::loadOrCreate(root_, error);
  ASSERT_TRUE(key) << error;
  ASSERT_EQ(device_.open({.interfaceName = kInterface, .listenPort = 51830}, key->privateKey),
            std::nullopt);
  TunnelSessions sessions(device_.control(), {.hostPublicKey = key->publicKey,
                                              .endpoint = VPNEndpoint("192.0.2.1", 51830),
                                              .interfaceName = kInterface,
                                              .idleSeconds = kIdle,
                                              .sessionsFile = root_ / "sessions.json"});
  auto peers = [] { return testing::wgPeers(kInterface); };
  ASSERT_TRUE(sessions.handle(activate(1), 0, kStart).ok);
  ASSERT_TRUE(sessions.handle(activate(2), 0, kStart).ok);
  ASSERT_TRUE(testing::run(std::string("wg set ") + kInterface + " peer " +
                           base64::encode(Bytes(32, 9)) + " allowed-ips 198.19.4.200/32"));

  sessions.sweep(kStart + kIdle - 1);
  EXPECT_EQ(peers().size(), 2u) << "the stray goes, both sessions stay";
  ASSERT_TRUE(sessions.handle(Request::renew(activate(1).session), 0, kStart + kIdle - 1).ok);

  sessions.sweep(kStart + kIdle);
  EXPECT_EQ(peers().count(base64::encode(Bytes(32, 2))), 0u);
  EXPECT_EQ(peers().count(base64::encode(Bytes(32, 1))), 1u);
  EXPECT_FALSE(sessions.handle(Request::renew(activate(2).session), 0, kStart + kIdle).ok);

  sessions.sweep(kStart + 2 * kIdle - 2);
  EXPECT_EQ(peers().size(), 1u);
  sessions.sweep(kStart + 2 * kIdle - 1);
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(sessions.sessions().empty());

  // A saved session whose peer vanished is dropped when the books are rebuilt.
  ASSERT_TRUE(sessions.handle(activate(3), 0, kStart).ok);
  ASSERT_TRUE(testing::run(std::string("wg set ") + kInterface + " peer " +
                           base64::encode(Bytes(32, 3)) + " remove"));
  TunnelSessions restarted(device_.control(), {.hostPublicKey = key->publicKey,
                                               .interfaceName = kInterface,
                                               .idleSeconds = kIdle,
                                               .sessionsFile = root_ / "sessions.json"});
  restarted.restore(kStart);
  EXPECT_TRUE(restarted.sessions().empty());
}

TEST_F(TunnelSessionsTest, TheHostKeyIsMadeOnceKeptPrivateAndNeverSilentlyReplaced) {
  std::string error;
  auto first = HostWireGuardKey::loadOrCreate(root_ / "state", error);
  ASSERT_TRUE(first) << error;
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "state" / "private.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = HostWireGuardKey::loadOrCreate(root_ / "state", error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->privateKey, first->privateKey);
  EXPECT_EQ(second->publicKey, first->publicKey);
  // wg(8) derives the same public key: the pair is a real X25519 one.
  std::ofstream(root_ / "key") << base64::encode(first->privateKey) << "\n";
  EXPECT_EQ(testing::run("wg pubkey < " + (root_ / "key").string()),
            base64::encode(first->publicKey) + "\n");

  std::ofstream(root_ / "state" / "private.key") << "not a key\n";
  EXPECT_FALSE(HostWireGuardKey::loadOrCreate(root_ / "state", error));
  std::ifstream kept(root_ / "state" / "private.key");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a key");
}

}  // namespace
}  // namespace ombrel
