#pragma once

// The WireGuard tunnel between the real programs: the process's own network namespace is the
// host's (made private beforehand, with a private /run: tunnel_manager_env.h does it for
// tests), a second namespace is the client's. Two veth pairs join them: the control link (host
// 10.77.0.1, client 10.77.0.2), which carries the session, and the tunnel link (host 10.78.0.1,
// client 10.78.0.2), which carries WireGuard's packets, so the client's tunnel address can move
// while its session stays. The tunnel manager runs here as the daemon the host talks to; the
// reference client runs in the client's namespace with its standard input in the caller's
// hands. Needs root, ip, wg and wireguard-go.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_process.h"
#include "host/router_lab.h"

namespace ombrel::test {

class TunnelLab {
 public:
  static constexpr const char* hostControl = "10.77.0.1";
  static constexpr const char* clientControl = "10.77.0.2";
  static constexpr const char* hostTunnelLink = "10.78.0.1";
  static constexpr const char* clientTunnelLink = "10.78.0.2";
  static constexpr std::uint16_t managerPort = 51820;
  static constexpr const char* managerInterface = "ombrel-wg0";

  TunnelLab() {
    static int counter = 0;
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
    client = "ombrel-tun-c-" + id;
    tag_ = std::to_string(getpid() % 100000) + std::to_string(counter);
    ok_ = run({"ip", "netns", "add", client}) &&
          run({"ip", "-n", client, "link", "set", "lo", "up"}) &&
          link("tcv", hostControl, "ccv", clientControl) &&
          link("ttl", hostTunnelLink, "ctl", clientTunnelLink);
  }
  ~TunnelLab() {
    // The links first: a namespace's links go with it only some time after it is deleted.
    for (const auto& name : links_) run({"ip", "link", "del", name});
    run({"ip", "netns", "del", client});
  }
  TunnelLab(const TunnelLab&) = delete;
  TunnelLab& operator=(const TunnelLab&) = delete;

  bool ok() const { return ok_; }

  // Moves the client's address on the tunnel link from `from` to `to`. The old one goes first:
  // removing a primary address takes its secondaries with it.
  bool moveClientTunnelLink(const std::string& from, const std::string& to) {
    return run({"ip", "-n", client, "addr", "del", from + "/24", "dev", "ctl"}) &&
           run({"ip", "-n", client, "addr", "add", to + "/24", "dev", "ctl"});
  }

  // The client namespace's interfaces other than the lab's own (the client's tunnel, if up).
  std::vector<std::string> clientExtraLinks() const {
    std::vector<std::string> extra;
    std::istringstream lines(capture("ip -n " + client + " -o link show"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
      name = name.substr(0, name.find('@'));
      if (name != "lo" && name != "ccv" && name != "ctl") extra.push_back(name);
    }
    return extra;
  }

  // The manager's arguments for the current user: clients are told to send WireGuard to the
  // tunnel link. The run directory is /run, where the host looks for the socket.
  static std::vector<std::string> managerArguments(const std::filesystem::path& state) {
    return {"--user",      std::to_string(getuid()),
            "--state-dir", state.string(),
            "--endpoint",  std::string(hostTunnelLink) + ":" + std::to_string(managerPort),
            "--interface", managerInterface};
  }
  static std::string managerSocket() {
    return "/run/ombrel-vpn-" + std::to_string(getuid()) + "/control.sock";
  }

  // Runs `body` on a thread inside the client's namespace and returns what it returned.
  template <typename T>
  T inClient(const std::function<T()>& body) const {
    T result{};
    std::thread inside([&] {
      InNamespace in(client);
      if (in.entered()) result = body();
    });
    inside.join();
    return result;
  }

  std::string client;

 private:
  bool link(const std::string& hostName, const std::string& hostAddress,
            const std::string& clientName, const std::string& clientAddress) {
    // Names of their own for each lab, so that nothing left of an earlier one is in the way.
    const std::string here = hostName + tag_;
    links_.push_back(here);
    return run({"ip", "link", "add", here, "type", "veth", "peer", "name", clientName, "netns",
                client}) &&
           run({"ip", "addr", "add", hostAddress + "/24", "dev", here}) &&
           run({"ip", "link", "set", here, "up"}) &&
           run({"ip", "-n", client, "addr", "add", clientAddress + "/24", "dev", clientName}) &&
           run({"ip", "-n", client, "link", "set", clientName, "up"});
  }

  std::string tag_;
  std::vector<std::string> links_;  // the host's ends
  bool ok_ = false;
};

inline sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

// A TCP socket listening on `address`:`port` in the calling thread's namespace, or -1. The
// address need not exist yet (a tunnel's comes with the tunnel).
inline int listenOn(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &yes, sizeof yes);
  const sockaddr_in local = ipv4(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One line sent to `address`:`port` over TCP and the line that came back, or why not. Retries
// every `interval` until `patience` runs out (the first packets of a tunnel wait for its
// handshake), each try with 5-second send and receive limits.
inline std::string echoOver(const std::string& address, std::uint16_t port,
                            std::chrono::seconds patience,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(200)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string outcome = "no connection";
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in to = ipv4(address, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      const std::string line = "through the tunnel\n";
      std::string reply;
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (reply.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1) reply += c;
      }
      close(fd);
      return reply;
    }
    close(fd);
    std::this_thread::sleep_for(interval);
  }
  return outcome;
}

// A TCP server that echoes one line per connection, on its own thread, in the namespace it was
// made in (or `ns`). `peers()` are the addresses it was reached from.
class EchoServer {
 public:
  EchoServer(const std::string& address, std::uint16_t port, const std::string& ns = {}) {
    std::thread setup([&] {
      std::optional<InNamespace> in;
      if (!ns.empty()) in.emplace(ns);
      fd_ = listenOn(address, port);
    });
    setup.join();
    ok_ = fd_ >= 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
    if (ok_) serving_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    if (wake_[1] >= 0) close(wake_[1]);
    if (serving_.joinable()) serving_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (fd_ >= 0) close(fd_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::string> peers() {
    std::lock_guard guard(lock_);
    return peers_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int connection =
          accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char from[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
      {
        std::lock_guard guard(lock_);
        peers_.emplace_back(from);
      }
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string line;
      char c = 0;
      while (line.find('\n') == std::string::npos && recv(connection, &c, 1, 0) == 1) line += c;
      (void)!send(connection, line.data(), line.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::thread serving_;
  std::mutex lock_;
  std::vector<std::string> peers_;
};

// `ombrel-client --connect HOST:PORT ...` started in namespace `ns`, its standard input piped,
// with XDG directories under `root` and no session or system bus: its keychain is the file
// store and its tunnel a directly configured interface, whatever the machine runs.
class TunnelClient {
 public:
  TunnelClient(const std::string& ns, const std::filesystem::path& root, const std::string& target,
               std::vector<std::string> args)
      : process_(start(ns, root, target, std::move(args))) {}

  // The next line holding `needle` (the lines passed on the way are kept).
  std::optional<std::string> waitFor(std::string_view needle,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return HostProcess::waitForLine(*process_, lines_, needle, limit);
  }
  void write(const std::string& text) { process_->write(text); }
  void closeInput() { process_->closeStdin(); }
  void signal(int number) { process_->signal(number); }
  // Every line until the program exits, then its exit status.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    while (auto line = process_->readLine(limit)) lines_.push_back(*line);
    return process_->wait(limit);
  }
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  static std::unique_ptr<ChildProcess> start(const std::string& ns,
                                             const std::filesystem::path& root,
                                             const std::string& target,
                                             std::vector<std::string> args) {
    std::vector<std::string> argv = {clientProgram(), "--connect", target, "--timeout", "300"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = xdgTree(root);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-session-bus").string();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (root / "no-system-bus").string();
    std::unique_ptr<ChildProcess> process;
    std::optional<InNamespace> in;
    if (!ns.empty()) in.emplace(ns);
    process = std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{
                  .env = env, .captureStdout = true, .quiet = false, .pipeStdin = true});
    return process;
  }
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> lines_;
};

}  // namespace ombrel::test
