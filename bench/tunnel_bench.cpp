// What the private WireGuard tunnel gives a paired client, between two network namespaces of
// this machine (tests/e2e/tunnel_lab.h: the real tunnel manager and host here, the reference
// client in the other namespace), all measured in one run:
//   - setup time: from the client's authorized hello (right after it the client makes its key
//     and sends `vpnActivate`) to its "tunnel: up", and to the first TCP echo through the tunnel
//     (the client's namespace retries every 5 ms); median and worst over `attempts` runs;
//   - throughput: one TCP connection sends `megabytes` from the client's namespace to the host's
//     through the tunnel (wireguard-go at both ends, MTU 1280) and over plain TCP on the link
//     that carries the tunnel's packets; MB/s (median of three alternating rounds) and the
//     ratio of the two.
// Needs root, ip, wg and wireguard-go; the namespaces and /run are the bench's own.
// Run: build/rel/bench/tunnel_bench [megabytes] [attempts]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tunnel_lab.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::TunnelLab;

constexpr std::uint16_t kEchoPort = 7777;
constexpr std::uint16_t kSinkPort = 7800;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
  std::exit(1);
}

// A network and mount namespace of the bench's own, with a private /run (the manager's socket,
// the host's look-up of it, wireguard-go's control sockets and `ip netns` all live there).
void isolate() {
  if (geteuid() != 0) fail("needs root (network namespaces, tun devices)");
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail(std::string("unshare: ") + strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/wireguard", 0700) != 0 ||
      !test::run({"ip", "link", "set", "lo", "up"})) {
    fail("cannot set up the private /run");
  }
}

// Reads every byte of each connection and closes it; the sender's clock stops at that close.
class Sink {
 public:
  explicit Sink(const std::string& address) {
    fd_ = test::listenOn(address, kSinkPort);
    if (fd_ < 0) fail("cannot listen on " + address);
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        while (recv(connection, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(connection);
      }
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// MB/s of `bytes` sent to `address` from the client's namespace, until the receiver has them.
double throughput(const TunnelLab& lab, const std::string& address, std::size_t bytes) {
  return lab.inClient<double>([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = test::ipv4(address, kSinkPort);
    const auto start = Clock::now();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      fail("cannot reach " + address);
    std::vector<char> chunk(64 << 10, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) fail("sending to " + address + " failed");
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char c = 0;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return static_cast<double>(bytes) / (1 << 20) / seconds;
  });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace ombrel

int main(int argc, char** argv) {
  using namespace ombrel;
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
  const int attempts = std::max(1, argc > 2 ? std::stoi(argv[2]) : 5);
  isolate();
  for (const char* program : {"wireguard-go", "wg"}) {
    if (!test::programExists(program)) fail(std::string("needs ") + program);
  }
  test::TempDir root;
  TunnelLab lab;
  if (!lab.ok()) fail("the namespaces could not be set up");
  auto arguments = TunnelLab::managerArguments(root.path() / "manager");
  arguments.insert(arguments.begin(), OMBREL_TUNNEL_MANAGER);
  test::ChildProcess manager(arguments, {});
  if (!test::waitUntil([] { return test::run({"test", "-S", TunnelLab::managerSocket()}); }, 60s)) {
    fail("the tunnel manager did not open its socket");
  }
  test::HostProcess host(root.path() / "host");
  if (host.port() == 0) fail("the host did not start");
  const std::string target =
      std::string(TunnelLab::hostControl) + ":" + std::to_string(host.port());
  {
    test::TunnelClient pairing(lab.client, root.path() / "owner", target,
                               {"--pair", "--name", "Owner"});
    if (!host.waitFor("[Owner ")) fail("no pairing card");
    std::this_thread::sleep_for(3200ms);  // the card arms itself on the host's real clock
    host.answer("o");
    if (pairing.finish() != 0) fail("pairing failed");
  }

  // Setup: each attempt a new run of the client (a new activation of the same owner key); the
  // last one's tunnel carries the throughput rounds.
  test::EchoServer echo("198.19.4.1", kEchoPort);
  std::vector<double> toUp, toEcho;
  std::unique_ptr<test::TunnelClient> client;
  for (int i = 0; i < attempts; ++i) {
    if (client) {
      client->closeInput();
      if (client->finish() != 0) fail("a client run failed:\n" + client->output());
    }
    client = std::make_unique<test::TunnelClient>(
        lab.client, root.path() / "owner", target,
        std::vector<std::string>{"--tunnel", "--tunnel-endpoint", "-"});
    if (!client->waitFor("\"authorized\":true"))
      fail("no authorized session:\n" + client->output());
    const auto start = Clock::now();
    std::atomic<Clock::duration> echoed{Clock::duration::zero()};
    std::thread prober([&] {
      test::InNamespace in(lab.client);
      if (test::echoOver("198.19.4.1", kEchoPort, 60s, 5ms) == "through the tunnel\n") {
        echoed = Clock::now() - start;
      }
    });
    const bool up = client->waitFor("tunnel: up", 60s).has_value();
    const auto upAt = Clock::now() - start;
    prober.join();
    if (!up || echoed.load() == Clock::duration::zero()) {
      fail("the tunnel did not carry packets:\n" + client->output());
    }
    toUp.push_back(milliseconds(upAt));
    toEcho.push_back(milliseconds(echoed.load()));
  }

  const std::size_t bytes = megabytes << 20;
  std::vector<double> tunnel, plain;
  {
    Sink overTunnel("198.19.4.1");
    Sink overLink(TunnelLab::hostTunnelLink);
    for (int round = 0; round < 3; ++round) {
      tunnel.push_back(throughput(lab, "198.19.4.1", bytes));
      plain.push_back(throughput(lab, TunnelLab::hostTunnelLink, bytes));
    }
  }
  client->closeInput();
  client->finish();

  std::printf("setup       authorized hello to \"tunnel: up\" p50 %.0f ms, worst %.0f ms\n",
              median(toUp), *std::max_element(toUp.begin(), toUp.end()));
  std::printf(
      "            authorized hello to first echo through the tunnel p50 %.0f ms, worst "
      "%.0f ms (%d attempts)\n",
      median(toEcho), *std::max_element(toEcho.begin(), toEcho.end()), attempts);
  std::printf(
      "throughput  %zu MB one way: tunnel %.1f MB/s, plain TCP %.1f MB/s, tunnel/plain %.2f\n",
      megabytes, median(tunnel), median(plain), median(tunnel) / median(plain));
  return 0;
}
