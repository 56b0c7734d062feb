/*
 * Checks how a tunnel plan renders into the text configuration with [Interface] and [Peer]
 * sections, how VPNStoredTunnel encodes its fields as one JSON secret and decodes them back, and
 * that decode and validatedMaterial refuse malformed or out-of-policy values. A fixed private key
 * and a plan builder give every test the same inputs, so whole expected texts can be compared. The
 * release gate test checks that all five of its flags are required.
 */
#include "CorvaneVPN/vpn_stored_tunnel.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_release_gate.h"
#include "vpn_fixture.h"

namespace ombrel {
namespace {

using testing::vpnErrorOf;

// Every refusal in this file is expected to throw this error kind.
constexpr auto kInvalid = VPNError::Kind::invalidConfiguration;

// Built once on first use; every test sees the same key.
const crypto::X25519PrivateKey& privateKey() {
  static const crypto::X25519PrivateKey key(Bytes(32, 0x11));
  return key;
}

// Local address, peer address, peer key and endpoint. The endpoint defaults to IPv4; callers pass
// an IPv6 address to check the brackets.
VPNTunnelPlan plan(std::string endpointAddress = "203.0.113.5") {
  return {"198.19.4.2", "198.19.4.1", Bytes(32, 0x07),
          VPNEndpoint(std::move(endpointAddress), 51820)};
}

// Lines that depend on no input, MTU = 1280 and PersistentKeepalive = 25, always appear. The last
// line has no line feed.
TEST(VPNTunnelPlanRender, ElevenLinesWithoutTrailingLineFeed) {
  // The second argument becomes ListenPort, while the Endpoint port comes from the plan.
  EXPECT_EQ(plan().render(privateKey(), 51820),
            "[Interface]\n"
            "PrivateKey = ERERERERERERERERERERERERERERERERERERERERERE=\n"
            "Address = 198.19.4.2/32\n"
            "ListenPort = 51820\n"
            "MTU = 1280\n"
            "\n"
            "[Peer]\n"
            "PublicKey = BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n"
            "AllowedIPs = 198.19.4.1/32\n"
            "Endpoint = 203.0.113.5:51820\n"
            "PersistentKeepalive = 25");

  // An IPv6 endpoint is written in brackets before ":port", and listen port 1 is accepted.
  const std::string ipv6 = plan("2001:db8::1").render(privateKey(), 1);
  EXPECT_NE(ipv6.find("\nListenPort = 1\n"), std::string::npos);
  EXPECT_NE(ipv6.find("\nEndpoint = [2001:db8::1]:51820\n"), std::string::npos) << ipv6;

  // A listen port of 0 is refused.
  EXPECT_EQ(vpnErrorOf([] { plan().render(privateKey(), 0); }), kInvalid);
}

// The keys always come in this order, keys as Base64 text and ports as JSON numbers, so the whole
// string can be compared.
TEST(VPNStoredTunnel, EncodesFieldsInOrderAndRoundTrips) {
  const VPNStoredTunnel tunnel(plan("2001:db8::1"), privateKey(), 51821);
  const std::string json = tunnel.encodedSecret();
  EXPECT_EQ(json, R"({"privateKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
                  R"("localAddress":"198.19.4.2","peerAddress":"198.19.4.1",)"
                  R"("peerKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
                  R"("endpointAddress":"2001:db8::1","endpointPort":51820,"listenPort":51821})");
  const auto decoded = VPNStoredTunnel::decode(json);
  // Decoding the encoded text must give an equal tunnel.
  EXPECT_EQ(decoded, tunnel);

  // validatedMaterial rebuilds the plan, the private key and the listen port; the private key is
  // compared through its public key.
  const auto material = decoded.validatedMaterial();
  EXPECT_EQ(material.plan, plan("2001:db8::1"));
  EXPECT_EQ(material.privateKey.publicKey(), privateKey().publicKey());
  EXPECT_EQ(material.listenPort, 51821);

  // The constructor refuses listen port 0, as render does.
  EXPECT_EQ(vpnErrorOf([] { VPNStoredTunnel(plan(), privateKey(), 0); }), kInvalid);
}

// Both the description and stream output give only a fixed redacted text, so printing a tunnel
// never shows its keys or addresses; a default-constructed tunnel prints the same.
TEST(VPNStoredTunnel, PrintsOnlyTheRedactedDescription) {
  const VPNStoredTunnel tunnel(plan(), privateKey(), 51820);
  std::ostringstream printed;
  printed << tunnel;
  for (const std::string& text : {tunnel.description(), printed.str()}) {
    EXPECT_EQ(text, "Corvane VPN configuration (redacted)");
  }
  EXPECT_EQ(VPNStoredTunnel().description(), "Corvane VPN configuration (redacted)");
}

TEST(VPNStoredTunnel, DecodeRefusesMalformedRecords) {
  // Every edit starts from the JSON of a valid tunnel, so each case changes exactly one thing.
  const auto good =
      nlohmann::json::parse(VPNStoredTunnel(plan(), privateKey(), 51820).encodedSecret());
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> edits = {
      {"missing key", [](auto& j) { j.erase("peerKey"); }},
      {"port too large", [](auto& j) { j["endpointPort"] = 65536; }},
      {"negative port", [](auto& j) { j["listenPort"] = -1; }},
      {"fractional port", [](auto& j) { j["listenPort"] = 1.5; }},
      {"port as text", [](auto& j) { j["endpointPort"] = "51820"; }},
      {"key not Base64", [](auto& j) { j["privateKey"] = "not base64!"; }},
      {"key with whitespace", [](auto& j) { j["peerKey"] = " BwcH"; }},
      {"address not text", [](auto& j) { j["localAddress"] = 7; }},
      {"null field", [](auto& j) { j["endpointAddress"] = nullptr; }},
      {"array instead of object", [](auto& j) { j = nlohmann::json::array({j}); }},
  };
  for (const auto& [name, edit] : edits) {
    // A fresh copy per case keeps the edits from piling up.
    auto json = good;
    edit(json);
    EXPECT_EQ(vpnErrorOf([&] { VPNStoredTunnel::decode(json.dump()); }), kInvalid) << name;
  }
  // The raw texts are empty input, an unclosed object, null, a string with invalid UTF-8, and an
  // empty array.
  for (std::string_view text : {"", "{", "null", "{\"privateKey\":\"\xff\"}", "[]"}) {
    EXPECT_EQ(vpnErrorOf([&] { VPNStoredTunnel::decode(text); }), kInvalid) << text;
  }
  // Unknown keys are ignored, as the record may grow.
  auto extended = good;
  extended["comment"] = "later";
  // The extra key must not cause any error.
  EXPECT_EQ(vpnErrorOf([&] { VPNStoredTunnel::decode(extended.dump()); }), std::nullopt);
}

// The edits change the public fields directly, bypassing the constructor's checks. Each one must
// be refused by validatedMaterial, and also after an encode and decode round trip, where either
// step may refuse it.
TEST(VPNStoredTunnel, ValidatedMaterialRechecksEveryField) {
  const VPNStoredTunnel good(plan(), privateKey(), 51820);
  const std::vector<std::pair<std::string, std::function<void(VPNStoredTunnel&)>>> edits = {
      {"private key 31 bytes", [](auto& t) { t.privateKey.pop_back(); }},
      {"private key empty", [](auto& t) { t.privateKey.clear(); }},
      {"listen port 0", [](auto& t) { t.listenPort = 0; }},
      {"endpoint port 0", [](auto& t) { t.endpointPort = 0; }},
      {"endpoint host name", [](auto& t) { t.endpointAddress = "example.com"; }},
      {"endpoint unspecified", [](auto& t) { t.endpointAddress = "0.0.0.0"; }},
      {"endpoint multicast", [](auto& t) { t.endpointAddress = "ff02::1"; }},
      {"local address outside the lab", [](auto& t) { t.localAddress = "10.0.0.2"; }},
      {"peer address broadcast", [](auto& t) { t.peerAddress = "198.19.4.255"; }},
      {"same addresses", [](auto& t) { t.peerAddress = t.localAddress; }},
      {"peer key all zero", [](auto& t) { t.peerKey = Bytes(32, 0); }},
      {"peer key 33 bytes", [](auto& t) { t.peerKey.push_back(1); }},
  };
  for (const auto& [name, edit] : edits) {
    // Each case edits its own copy of the valid tunnel.
    auto tunnel = good;
    edit(tunnel);
    // Through the JSON form as well: what was stored is what gets checked.
    EXPECT_EQ(vpnErrorOf([&] { tunnel.validatedMaterial(); }), kInvalid) << name;
    EXPECT_EQ(
        vpnErrorOf([&] { VPNStoredTunnel::decode(tunnel.encodedSecret()).validatedMaterial(); }),
        kInvalid)
        << name;
  }
}

// Only all five flags set allows automatic routing; the default value and any one flag cleared
// forbid it. The static_assert shows the check works at compile time.
TEST(VPNReleaseGate, NeedsAllFiveChecks) {
  constexpr VPNReleaseGate all{true, true, true, true, true};
  static_assert(all.mayEnableAutomaticRouting());
  EXPECT_FALSE(VPNReleaseGate{}.mayEnableAutomaticRouting());
  // Pointers to members let one loop clear each flag in turn.
  for (auto field :
       {&VPNReleaseGate::cellularSoakPassed, &VPNReleaseGate::networkSwitchPassed,
        &VPNReleaseGate::lossAndLatencyPassed, &VPNReleaseGate::pairingRegressionPassed,
        &VPNReleaseGate::securityReviewPassed}) {
    auto gate = all;
    // Clears only the selected flag, leaving the other four set.
    gate.*field = false;
    EXPECT_FALSE(gate.mayEnableAutomaticRouting());
  }
}

}  // namespace
}  // namespace ombrel
