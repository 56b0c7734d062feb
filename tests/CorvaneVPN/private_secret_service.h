#pragma once

// A Secret Service of the test's own: a private session bus (dbus-daemon with a configuration
// that activates nothing, so the machine's keyring can never answer in its place) and
// gnome-keyring-daemon's secrets component on it, with a login keyring created and unlocked
// from a password fed on its stdin. HOME, the XDG directories and DBUS_SESSION_BUS_ADDRESS of
// this process point into a temporary directory from then on, so child processes share the
// same service. One per test process: shared() starts it on first use.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneVPN/vpn_keychain.h"

extern char** environ;

namespace ombrel::test {

class PrivateSecretService {
 public:
  // The running service, or null; why() then says what was missing.
  static PrivateSecretService* shared() {
    auto& service = instance();
    return service.running_ ? &service : nullptr;
  }
  static std::string why() { return instance().reason_; }

  const std::filesystem::path& root() const { return root_; }

 private:
  static PrivateSecretService& instance() {
    static auto* service = new PrivateSecretService();  // stopped at exit, never destroyed
    static const bool stopsAtExit = (std::atexit([] { service->stop(); }), true);
    (void)stopsAtExit;
    return *service;
  }

  PrivateSecretService() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"}) {
      if (::access(tool, X_OK) != 0) {
        reason_ = std::string(tool) + " is not installed (scripts/packages/vpn.txt)";
        return;
      }
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ombrel-secrets-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "data", "config", "run"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);

    const auto socket = root_ / "run" / "bus";
    const auto config = root_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()}, -1);
    if (bus_ < 0 || !waitFor([&] { return std::filesystem::exists(socket); })) {
      reason_ = "dbus-daemon did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    keyring_ =
        spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
              input[0]);
    ::close(input[0]);
    // The password of the login keyring it creates and unlocks.
    [[maybe_unused]] auto written = ::write(input[1], "ombrel-test", 11);
    ::close(input[1]);
    if (keyring_ < 0 || !waitFor([] { return SecretServiceKeychain::connect() != nullptr; })) {
      reason_ = "gnome-keyring-daemon did not answer on the private bus";
      return;
    }
    running_ = true;
  }

  // Waits generously: the machine may be busy with other builds.
  template <typename F>
  static bool waitFor(F ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // fork + exec rather than posix_spawn, for PR_SET_PDEATHSIG: a test process that crashes
  // or is killed takes its daemons with it.
  static pid_t spawn(const std::vector<std::string>& arguments, int stdinFd) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  void stop() {
    for (pid_t* pid : {&keyring_, &bus_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    if (!root_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(root_, error);
    }
  }

  std::filesystem::path root_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  bool running_ = false;
  std::string reason_;
};

}  // namespace ombrel::test
