// The tunnel controller over a real NetworkManager: a daemon of the test's own on a private
// system bus, in the test's network namespace, keeping its profiles in a directory of the test.
// No kernel WireGuard runs here, so a started tunnel cannot come up; what is checked is what
// NetworkManager stores.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "CorvaneVPN/linux/vpn_network_manager_system.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"
#include "CorvaneVPN/vpn_tunnel_plan.h"
#include "OmbrelKit/crypto/x25519.h"
#include "base/base64.h"
#include "support/temp_home.h"
#include "tunnel_manager_env.h"

extern char** environ;

namespace ombrel {
namespace {

constexpr const char* kApplication = "com.tamsovern.ombrel.client";

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string readAll(const std::filesystem::path& directory) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path());
    text += std::string(std::istreambuf_iterator<char>(file), {});
  }
  return text;
}

class NetworkManagerSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaceSkipReason().empty()) GTEST_SKIP() << testing::namespaceSkipReason();
    if (!testing::run("command -v NetworkManager && command -v dbus-daemon")) {
      GTEST_SKIP() << "needs NetworkManager and dbus-daemon (scripts/packages/vpn.txt)";
    }
    auto root = home.root();
    std::filesystem::create_directories(root / "connections");
    std::filesystem::create_directories("/run/NetworkManager");
    // Its state files (timestamps, secret key) stay in the test's mount namespace.
    if (std::filesystem::exists("/var/lib/NetworkManager")) {
      ASSERT_EQ(::mount("tmpfs", "/var/lib/NetworkManager", "tmpfs", 0, "mode=0700"), 0);
    }
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << (root / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
    std::ofstream(root / "nm.conf")
        << "[main]\nplugins=keyfile\nauth-polkit=false\n"
           "no-auto-default=*\n[keyfile]\npath="
        << (root / "connections").string() << "\n[logging]\nlevel=ERR\n";
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()});
    ASSERT_GT(bus_, 0);
    address_ = "unix:path=" + (root / "bus").string();
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (previous) previousAddress_ = previous;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    for (int i = 0; i < 600 && !std::filesystem::exists(root / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    manager_ = spawn({"NetworkManager", "--no-daemon", "--config=" + (root / "nm.conf").string(),
                      "--state-file=" + (root / "nm.state").string()});
    ASSERT_GT(manager_, 0);
    keychain = std::make_shared<FileKeychain>(root / "keychain.json");
    // Generous: NetworkManager starts in well under a second, but the machine may be loaded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(system = NetworkManagerTunnelSystem::connect(keychain, "ombrel-nm0")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(system) << "NetworkManager did not answer on the test's bus";
  }
  void TearDown() override {
    system.reset();
    end(manager_);
    end(bus_);
    if (previousAddress_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  std::unique_ptr<VPNTunnelController> controller() {
    return std::make_unique<VPNTunnelController>(
        VPNTunnelController::Options{.providerIdentifier = std::string(kApplication) + ".vpn",
                                     .accessGroup = "group.nm",
                                     .applicationIdentifier = kApplication,
                                     .system = system,
                                     .keychain = keychain});
  }

  test::TempHome home;
  std::shared_ptr<VPNKeychain> keychain;
  std::shared_ptr<NetworkManagerTunnelSystem> system;

 private:
  pid_t bus_ = -1, manager_ = -1;
  std::string address_;
  std::optional<std::string> previousAddress_;
};

TEST_F(NetworkManagerSystemTest, TheControllersConfigurationIsOneProfileWithoutItsKeyOnDisk) {
  const crypto::X25519PrivateKey key(Bytes(32, 0x31));
  const VPNTunnelPlan plan("198.19.4.7", "198.19.4.1", Bytes(32, 0x07),
                           VPNEndpoint("203.0.113.5", 51820));
  auto first = controller();
  first->reload();
  EXPECT_FALSE(first->hasConfiguration());
  first->prepareTest(plan, key, 51820);
  first->prepareTest(plan, key, 51821);
  auto saved = system->loadAll();
  ASSERT_EQ(saved.size(), 1u) << "the second preparation rewrites the first profile";
  EXPECT_EQ(saved[0].localizedDescription, "Corvane VPN");
  EXPECT_EQ(system->status(saved[0].identifier), VPNConnectionStatus::disconnected);
  EXPECT_EQ(system->status("00000000-0000-4000-8000-000000000000"), VPNConnectionStatus::invalid);

  auto disk = readAll(home.root() / "connections");
  EXPECT_NE(disk.find("listen-port=51821"), std::string::npos) << disk;
  EXPECT_NE(disk.find("ombrel.provider-identifier"), std::string::npos) << disk;
  EXPECT_EQ(disk.find("private-key="), std::string::npos) << disk;

  // Another controller finds it; starting cannot bring a kernel tunnel up here, but the key
  // handed over for the start must not reach the disk either way.
  auto second = controller();
  second->reload();
  ASSERT_TRUE(second->hasConfiguration());
  try {
    second->startTest();
  } catch (const VPNError&) {
  }
  auto inMemory = [&] {
    return testing::run("nmcli --show-secrets -g wireguard.private-key connection show " +
                        saved[0].identifier);
  };
  EXPECT_EQ(inMemory(), "\n") << "a start that failed takes the key back";
  second->stopTest();
  EXPECT_EQ(inMemory(), "\n");
  disk = readAll(home.root() / "connections");
  EXPECT_EQ(disk.find("private-key="), std::string::npos) << disk;
  EXPECT_EQ(disk.find(base64::encode(Bytes(32, 0x31))), std::string::npos);
}

}  // namespace
}  // namespace ombrel
