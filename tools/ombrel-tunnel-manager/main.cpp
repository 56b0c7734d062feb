// ombrel-tunnel-manager: the privileged daemon that owns the host's WireGuard interface and
// adds, updates and removes the tunnel peers the host application asks for.
//
//   ombrel-tunnel-manager --user UID [--user UID]... [--interface NAME] [--listen-port N]
//                         [--endpoint HOST:PORT] [--idle-minutes N] [--run-dir DIR]
//                         [--state-dir DIR] [--wireguard-go PATH]
//
// Runs as root. Exits 0 on SIGINT/SIGTERM (taking the interface and its peers down), 1 when
// the interface cannot be had or wireguard-go exits, 2 on a usage error.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "CorvaneVPN/linux/wireguard_device.h"
#include "base/log.h"
#include "control_server.h"
#include "host_wireguard_key.h"
#include "tunnel_sessions.h"

namespace {

constexpr const char* kUsage =
    "usage: ombrel-tunnel-manager --user UID [--user UID]... [--interface NAME]\n"
    "                             [--listen-port N] [--endpoint HOST:PORT] [--idle-minutes N]\n"
    "                             [--run-dir DIR] [--state-dir DIR] [--wireguard-go PATH]\n";

bool parseNumber(const std::string& text, long min, long max, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  WireGuardDevice::Options deviceOptions;
  TunnelSessions::Options sessionOptions;
  std::vector<uid_t> users;
  std::string runDir = "/var/run", stateDir = "/var/lib/ombrel-tunnel-manager";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], text;
    auto value = [&] {
      if (i + 1 >= argc) return false;
      text = argv[++i];
      return true;
    };
    long number = 0;
    bool good = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--user") {
      good = value() && parseNumber(text, 0, 0x7fffffff, number);
      users.push_back(static_cast<uid_t>(number));
    } else if (arg == "--interface") {
      good = value() && !text.empty() && text.size() < 16;
      deviceOptions.interfaceName = text;
    } else if (arg == "--listen-port") {
      good = value() && parseNumber(text, 0, 65535, number);
      deviceOptions.listenPort = static_cast<std::uint16_t>(number);
    } else if (arg == "--endpoint") {
      sessionOptions.endpoint = value() ? TunnelSessions::parseEndpoint(text) : std::nullopt;
      good = sessionOptions.endpoint.has_value();
    } else if (arg == "--idle-minutes") {
      good = value() && parseNumber(text, 1, 7 * 24 * 60, number);
      sessionOptions.idleSeconds = number * 60;
    } else if (arg == "--run-dir") {
      good = value() && !text.empty();
      runDir = text;
    } else if (arg == "--state-dir") {
      good = value() && !text.empty();
      stateDir = text;
    } else if (arg == "--wireguard-go") {
      good = value() && !text.empty();
      deviceOptions.wireGuardGo = text;
    } else {
      good = false;
    }
    if (!good) {
      std::cerr << "ombrel-tunnel-manager: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (users.empty()) {
    std::cerr << "ombrel-tunnel-manager: no --user given\n" << kUsage;
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  std::string error;
  auto key = HostWireGuardKey::loadOrCreate(stateDir, error);
  if (!key) {
    log::line("tunnel manager: " + error);
    return 1;
  }
  WireGuardDevice device;
  if (auto failed = device.open(deviceOptions, key->privateKey)) {
    log::line("tunnel manager: " + *failed);
    return 1;
  }
  sessionOptions.hostPublicKey = key->publicKey;
  sessionOptions.interfaceName = deviceOptions.interfaceName;
  sessionOptions.sessionsFile =
      std::filesystem::path(stateDir) / ("sessions-" + deviceOptions.interfaceName + ".json");
  TunnelSessions sessions(device.control(), sessionOptions);
  sessions.restore(static_cast<std::int64_t>(std::time(nullptr)));

  // Sweeping a few times per idle period keeps a dead tunnel's lifetime close to the period.
  int sweepSeconds = static_cast<int>(std::min<std::int64_t>(30, sessionOptions.idleSeconds / 4));
  ControlServer server(sessions, sweepSeconds);
  for (uid_t uid : users) {
    if (auto failed = server.listen(runDir, uid)) {
      log::line("tunnel manager: " + *failed);
      return 1;
    }
  }
  log::line("tunnel manager: serving on " + deviceOptions.interfaceName +
            (device.adopted() ? " (adopted)" : ""));

  int status = 0;
  for (;;) {
    server.run(signalFd);
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof(info)) != sizeof(info)) continue;
    if (info.ssi_signo != SIGCHLD) break;
    if (device.reapChild()) {
      log::line("tunnel manager: wireguard-go exited");
      status = 1;
      break;
    }
  }
  device.close();
  return status;
}
