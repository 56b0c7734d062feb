// The private WireGuard tunnel between the real programs (tunnel_lab.h): the tunnel manager and
// the host here, the reference client in a namespace of its own. The client pairs, activates,
// checks the host's signed offer and brings its side up; TCP crosses the tunnel both ways, also
// after the client's address moved and it told the host its new endpoint; the client's end
// takes its tunnel down, and the host's session end removes the peer from the manager's
// interface. Without a manager the host's refusal reaches the client as a failure.
// (Replayed, foreign and expired offers: the verifier with fixed keys and clocks in
// tests/CorvaneVPN, the client's refusal of them in tests/host/reference_client_tunnel_test.cpp;
// the manager's refusal of other users: tests/tunnel_manager.)

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/tunnel_lab.h"
#include "support/temp_home.h"
#include "tunnel_manager/tunnel_manager_env.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::TunnelClient;
using test::TunnelLab;

constexpr std::uint16_t kHostEcho = 7777;
constexpr std::uint16_t kClientEcho = 7778;
constexpr std::uint16_t kClientListenPort = 51821;
constexpr const char* kMovedAddress = "10.78.0.3";
// Real processes, handshakes and the host's 30-second grace on a loaded machine: waits are
// generous, nothing here is a speed check.
constexpr auto kPatience = 90s;

// The JSON event on a line the client printed.
nlohmann::json event(const std::optional<std::string>& line) {
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaceSkipReason().empty()) GTEST_SKIP() << testing::namespaceSkipReason();
    ASSERT_TRUE(lab.ok()) << "the namespaces could not be set up";
  }

  void startHost() {
    host.emplace(home.root() / "host");
    ASSERT_NE(host->port(), 0) << "the host did not start";
  }

  // The owner's client, paired on this run (the host's card answered as its owner would).
  TunnelClient pairedClient(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pair", "--name", "Owner"});
    TunnelClient client(lab.client, home.root() / "owner",
                        std::string(TunnelLab::hostControl) + ":" + std::to_string(host->port()),
                        std::move(args));
    EXPECT_TRUE(host->waitFor("[Owner ")) << "no pairing card";
    std::this_thread::sleep_for(3200ms);  // the card arms itself on the host's real clock
    host->answer("o");
    return client;
  }

  TunnelLab lab;
  test::TempHome home;
  std::optional<test::HostProcess> host;
};

TEST_F(TunnelTest, PacketsCrossTheTunnelBeforeAndAfterTheClientMovesAndItsEndRemovesThePeer) {
  testing::DaemonProcess manager;
  ASSERT_TRUE(manager.start(TunnelLab::managerArguments(home.root() / "manager"),
                            {TunnelLab::managerSocket()}));
  ASSERT_NO_FATAL_FAILURE(startHost());
  test::EchoServer hostEcho("198.19.4.1", kHostEcho);
  ASSERT_TRUE(hostEcho.ok());
  test::EchoServer clientEcho("0.0.0.0", kClientEcho, lab.client);
  ASSERT_TRUE(clientEcho.ok());

  TunnelClient client = pairedClient({"--tunnel", "--tunnel-endpoint", "-", "--tunnel-listen-port",
                                      std::to_string(kClientListenPort)});
  auto up = event(client.waitFor("tunnel: up", kPatience));
  ASSERT_TRUE(up.is_object()) << client.output();
  const std::string clientAddress = up["local"];
  EXPECT_EQ(up["peer"], "198.19.4.1");
  EXPECT_EQ(up["endpoint"], "10.78.0.1:51820");
  EXPECT_EQ(up["text"], "tunnel: up local=" + clientAddress + " peer=198.19.4.1");

  // The one peer on the host's interface is the client's key, for the client's address alone.
  auto peers = testing::wgPeers(TunnelLab::managerInterface);
  ASSERT_EQ(peers.size(), 1u);
  const std::string clientKey = peers.begin()->first;
  EXPECT_EQ(peers.begin()->second.allowedIPs, clientAddress + "/32");

  // Client to host, answered from the host's tunnel address to the client's.
  EXPECT_EQ(
      lab.inClient<std::string>([] { return test::echoOver("198.19.4.1", kHostEcho, kPatience); }),
      "through the tunnel\n");
  EXPECT_EQ(hostEcho.peers(), std::vector<std::string>{clientAddress});
  EXPECT_GT(testing::wgPeers(TunnelLab::managerInterface)[clientKey].lastHandshake, 0);

  // The client's address on the tunnel link moves; it tells the host where it listens now, and
  // the host reaches it there first, before the client has sent anything from its new address.
  ASSERT_TRUE(lab.moveClientTunnelLink(TunnelLab::clientTunnelLink, kMovedAddress));
  const std::string moved = std::string(kMovedAddress) + ":" + std::to_string(kClientListenPort);
  client.write(moved + "\n");
  auto status = event(client.waitFor("tunnel: status", kPatience));
  ASSERT_TRUE(status.is_object()) << client.output();
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["text"], "tunnel: status ok 端點已交換");
  EXPECT_EQ(testing::wgPeers(TunnelLab::managerInterface)[clientKey].endpoint, moved);
  EXPECT_EQ(test::echoOver(clientAddress, kClientEcho, kPatience), "through the tunnel\n");
  EXPECT_EQ(
      lab.inClient<std::string>([] { return test::echoOver("198.19.4.1", kHostEcho, kPatience); }),
      "through the tunnel\n");

  // A signal ends the client as its last action would: its tunnel goes down before it exits.
  client.signal(SIGTERM);
  EXPECT_TRUE(client.waitFor("tunnel: stopped", kPatience)) << client.output();
  EXPECT_EQ(client.finish(), 0) << client.output();
  EXPECT_EQ(lab.clientExtraLinks(), std::vector<std::string>{}) << "the client's tunnel is left";

  // The host ends the session once the connection is gone (after its grace), and the manager
  // drops the peer with it.
  EXPECT_TRUE(test::waitUntil([] { return testing::wgPeers(TunnelLab::managerInterface).empty(); },
                              kPatience))
      << "the peer outlived the session";
}

TEST_F(TunnelTest, WithoutAManagerTheHostsRefusalFailsTheClient) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  TunnelClient client = pairedClient({"--tunnel"});
  EXPECT_TRUE(client.waitFor("tunnel: failed 電腦原生 VPN 管理服務未就緒", kPatience))
      << client.output();
  EXPECT_EQ(client.finish(), 7) << client.output();
  EXPECT_EQ(lab.clientExtraLinks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ombrel
