// The reference client's `--tunnel` mode in process, against a host played by the test on
// loopback: only an offer the pinned host signed for this very activation, within its
// validity, configures a tunnel, and only once. The tunnel system is a recording stand-in
// (the real one runs in tests/e2e/tunnel_test.cpp); the keychain is a file of the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_records.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"
#include "OmbrelKit/device_identity.h"
#include "OmbrelKit/messages.h"
#include "OmbrelKit/nv_connection.h"
#include "OmbrelKit/nv_json.h"
#include "base/runtime.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "tools/ombrel-client/client_session.h"
#include "tools/ombrel-client/host_pins.h"
#include "tools/ombrel-client/tunnel_mode.h"

namespace ombrel {
namespace {

// Saves configurations in memory and counts the tunnels it starts and stops.
class RecordingSystem : public VPNTunnelSystem {
 public:
  std::vector<VPNTunnelConfiguration> loadAll() override {
    std::lock_guard guard(lock_);
    return saved_;
  }
  void save(VPNTunnelConfiguration& configuration) override {
    std::lock_guard guard(lock_);
    if (configuration.identifier.empty()) configuration.identifier = "recorded";
    saved_ = {configuration};
  }
  VPNTunnelConfiguration reload(const std::string& identifier) override {
    std::lock_guard guard(lock_);
    for (const auto& configuration : saved_) {
      if (configuration.identifier == identifier) return configuration;
    }
    throw VPNError::unavailable();
  }
  VPNConnectionStatus status(const std::string&) override {
    std::lock_guard guard(lock_);
    return running_ ? VPNConnectionStatus::connected : VPNConnectionStatus::disconnected;
  }
  void start(const VPNTunnelConfiguration&) override {
    std::lock_guard guard(lock_);
    ++starts_;
    running_ = true;
  }
  void stop(const std::string&) override {
    std::lock_guard guard(lock_);
    if (running_) ++stops_;
    running_ = false;
  }
  bool sendProviderMessage(const std::string&, ByteView, ProviderReply) override { return false; }

  int starts() {
    std::lock_guard guard(lock_);
    return starts_;
  }
  int stops() {
    std::lock_guard guard(lock_);
    return stops_;
  }

 private:
  std::mutex lock_;
  std::vector<VPNTunnelConfiguration> saved_;
  bool running_ = false;
  int starts_ = 0, stops_ = 0;
};

const DeviceIdentity kHost(Bytes(32, 0x22));
const DeviceIdentity kStranger(Bytes(32, 0x33));

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An offer for `request` as a host would make it; the arguments make it wrong in one way.
Bytes offer(const VPNActivationRequest& request, const DeviceIdentity& signer = kHost,
            std::int64_t lifetime = 60, std::optional<Bytes> challenge = std::nullopt) {
  VPNPeerBinding binding(request.session, challenge.value_or(request.challenge), Bytes(32, 0x07),
                         unixNow() + lifetime, signer);
  return NVJSON::encode(VPNPeerOffer(std::move(binding), VPNEndpoint("203.0.113.5", 51820),
                                     "198.19.4.1", "198.19.4.7", signer));
}

struct Answer {
  MessageType type;
  Bytes body;
};

TEST(ReferenceClientTunnel, OnlyTheFirstOfferSignedForThisActivationConfiguresTheTunnel) {
  const std::string up = "tunnel: up local=198.19.4.7 peer=198.19.4.1";
  struct Case {
    const char* what;
    std::function<std::vector<Answer>(const VPNActivationRequest&)> host;
    std::vector<std::string> texts;  // the client's tunnel events, in order
    int starts;
    int exitStatus;
  };
  const std::vector<Case> cases = {
      {"the genuine offer, then the same again",
       [](const auto& r) {
         auto body = offer(r);
         return std::vector<Answer>{{MessageType::vpnOffer, body}, {MessageType::vpnOffer, body}};
       },
       {"tunnel: refused rejectedPeer", up, "tunnel: stopped"},
       1,
       ClientSession::ok},
      {"signed by a key other than the pinned one",
       [](const auto& r) {
         return std::vector<Answer>{{MessageType::vpnOffer, offer(r, kStranger)}};
       },
       {"tunnel: failed rejectedPeer"},
       0,
       ClientSession::tunnelFailed},
      {"answering another activation's challenge",
       [](const auto& r) {
         return std::vector<Answer>{{MessageType::vpnOffer, offer(r, kHost, 60, Bytes(32, 0x01))}};
       },
       {"tunnel: failed rejectedPeer"},
       0,
       ClientSession::tunnelFailed},
      {"expired",
       [](const auto& r) {
         return std::vector<Answer>{{MessageType::vpnOffer, offer(r, kHost, -1)}};
       },
       {"tunnel: failed rejectedPeer"},
       0,
       ClientSession::tunnelFailed},
      {"valid for longer than five minutes",
       [](const auto& r) {
         return std::vector<Answer>{{MessageType::vpnOffer, offer(r, kHost, 600)}};
       },
       {"tunnel: failed rejectedPeer"},
       0,
       ClientSession::tunnelFailed},
      {"refused by the host",
       [](const auto& r) {
         return std::vector<Answer>{
             {MessageType::vpnStatus, NVJSON::encode(VPNActivationStatus{
                                          r.session, false, "電腦原生 VPN 管理服務未就緒"})}};
       },
       {"tunnel: failed 電腦原生 VPN 管理服務未就緒"},
       0,
       ClientSession::tunnelFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    Runtime runtime;
    test::LoopbackListener listener(runtime.context());
    auto system = std::make_shared<RecordingSystem>();
    auto mode = std::make_shared<TunnelMode>(TunnelMode::Config{
        .keychain = std::make_shared<FileKeychain>(home.root() / "keychain.json"),
        .system = system});
    ClientSession::Options options{.host = "127.0.0.1", .port = listener.port()};
    options.timeout = 30;
    options.mode = mode;
    HostPins pins(home.root() / "pins.json");
    std::ostringstream out;
    auto client = std::make_shared<ClientSession>(options, DeviceIdentity(Bytes(32, 0x11)), pins,
                                                  out, runtime);
    int exitStatus = -1;
    std::thread running([&] { exitStatus = client->run(); });

    // The host: an authorized hello, then the case's answer to the activation.
    auto host = NVConnection::create(listener.accept(), NVConnection::Role::host, kHost,
                                     std::nullopt, runtime);
    int activations = 0;
    host->onMessage = [&](MessageType type, Bytes body) {
      if (type == MessageType::clientHello) {
        host->sendJSON(MessageType::hostHello,
                       HostHello{.name = "host", .authorized = true, .protocolVersion = 2});
      } else if (type == MessageType::vpnActivate) {
        ++activations;
        auto request = NVJSON::decode<VPNActivationRequest>(body);
        for (auto& answer : c.host(request)) host->send(answer.type, std::move(answer.body));
      }
    };
    host->start();
    running.join();
    host->close();
    host->queue()->sync([] {});

    std::vector<std::string> texts;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event["event"] == "tunnel") texts.push_back(event["text"]);
    }
    // The refusal of the copy may come before or after the tunnel is reported up.
    if (texts.size() > 1 && texts[0] == up) std::swap(texts[0], texts[1]);
    EXPECT_EQ(texts, c.texts) << out.str();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(system->starts(), c.starts);
    EXPECT_EQ(system->stops(), c.starts) << "every started tunnel is stopped at the end";
    EXPECT_EQ(exitStatus, c.exitStatus);
  }
}

}  // namespace
}  // namespace ombrel
