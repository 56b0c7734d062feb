// The kernel path's messages (no kernel WireGuard runs here: what is sent is read back by the
// reply parser, which shares the attribute layout) and the tunnel's answers to provider
// messages.

#include "CorvaneVPN/linux/wireguard_netlink.h"

#include <linux/netlink.h>

#include <gtest/gtest.h>

#include "CorvaneVPN/linux/vpn_direct_tunnel_system.h"
#include "CorvaneVPN/vpn_error.h"

namespace ombrel {
namespace {

WireGuardKey key(std::uint8_t fill) {
  WireGuardKey k;
  k.fill(fill);
  return k;
}

// The message without its netlink header, as a reply payload starts.
Bytes payloadOf(const std::string& lines) {
  std::string error;
  auto message = WireGuardNetlink::encodeSet("ombrel0", 30, lines, error);
  EXPECT_TRUE(message) << error;
  if (!message) return {};
  return Bytes(message->begin() + NLMSG_HDRLEN, message->end());
}

TEST(WireGuardNetlink, WhatIsSetReadsBack) {
  auto state = WireGuardNetlink::parseGet({payloadOf(
      "private_key=" + wireGuardKeyHex(key(1)) +
      "\nlisten_port=51820\nreplace_peers=true\n"
      "public_key=" +
      wireGuardKeyHex(key(2)) +
      "\nendpoint=203.0.113.5:51821\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=198.19.4.2/32\n"
      "public_key=" +
      wireGuardKeyHex(key(3)) +
      "\nendpoint=[2001:db8::1]:7\n"
      "allowed_ip=198.19.4.3/32\nallowed_ip=fd00::/64\n")});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->listenPort, 51820);
  EXPECT_TRUE(state->hasPrivateKey);
  ASSERT_EQ(state->peers.size(), 2u);
  EXPECT_EQ(state->peers[0].publicKey, key(2));
  EXPECT_EQ(state->peers[0].endpoint, "203.0.113.5:51821");
  EXPECT_EQ(state->peers[0].allowedIPs, std::vector<std::string>{"198.19.4.2/32"});
  EXPECT_EQ(state->peers[1].endpoint, "[2001:db8::1]:7");
  EXPECT_EQ(state->peers[1].allowedIPs, (std::vector<std::string>{"198.19.4.3/32", "fd00::/64"}));

  // A peer continued in a second message is one peer.
  auto split = WireGuardNetlink::parseGet(
      {payloadOf("public_key=" + wireGuardKeyHex(key(2)) + "\nallowed_ip=198.19.4.2/32\n"),
       payloadOf("public_key=" + wireGuardKeyHex(key(2)) + "\nallowed_ip=198.19.4.9/32\n")});
  ASSERT_TRUE(split);
  ASSERT_EQ(split->peers.size(), 1u);
  EXPECT_EQ(split->peers[0].allowedIPs.size(), 2u);

  auto removal = payloadOf("public_key=" + wireGuardKeyHex(key(2)) + "\nremove=true\n");
  EXPECT_TRUE(WireGuardNetlink::parseGet({removal}));
}

TEST(WireGuardNetlink, RefusesWhatItCannotTranslateAndBrokenReplies) {
  const std::string peer = "public_key=" + wireGuardKeyHex(key(2)) + "\n";
  const std::string refused[] = {
      "fwmark=1\n",
      "allowed_ip=198.19.4.2/32\n",  // before any peer
      peer + "endpoint=example.com:51820\n",
      peer + "allowed_ip=198.19.4.2/33\n",
      peer + "allowed_ip=198.19.4.2\n",
      peer + "listen_port=1\n",  // a device setting after a peer
      "listen_port=65536\n",
      "public_key=abcd\n",
      peer + "remove=false\n",
      "no equals sign\n",
  };
  for (const auto& lines : refused) {
    std::string error;
    EXPECT_FALSE(WireGuardNetlink::encodeSet("ombrel0", 30, lines, error)) << lines;
    EXPECT_FALSE(error.empty());
  }

  Bytes good = payloadOf(peer + "allowed_ip=198.19.4.2/32\n");
  EXPECT_FALSE(WireGuardNetlink::parseGet({}));
  EXPECT_FALSE(WireGuardNetlink::parseGet({Bytes(2, 0)}));
  for (std::size_t cut = good.size() - 1; cut > 8; cut -= 5) {
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto state = WireGuardNetlink::parseGet({truncated});
    // A cut inside an attribute is refused; one between attributes may parse, but never
    // yields a peer without its key.
    if (state) {
      for (const auto& p : state->peers) EXPECT_EQ(p.publicKey, key(2));
    }
  }
}

TEST(ProviderAnswers, SummaryAndEndpointFromTheInterface) {
  WireGuardDeviceState state;
  WireGuardPeerState peer;
  peer.publicKey = key(7);
  peer.endpoint = "10.0.0.2:51820";
  peer.lastHandshakeSeconds = 1000;
  peer.rxBytes = 1234;
  peer.txBytes = 5678;
  state.peers.push_back(peer);
  auto text = [](std::optional<Bytes> answer) { return answer ? toString(*answer) : "(none)"; };

  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(7), 0x00, 1003)),
            "wg ombrel0 peer BwcHBwcH handshake 3 s ago rx 1234 tx 5678");
  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(7), 0x01, 1003)), "10.0.0.2:51820");
  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(8), 0x00, 1003)), "(none)");
  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(7), 0x02, 1003)), "(none)");
  EXPECT_EQ(text(answerProviderMessage(state, std::string(200, 'x'), key(7), 0x00, 1003)).size(),
            127u);

  state.peers[0].lastHandshakeSeconds = 0;
  state.peers[0].endpoint = "(none)";
  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(7), 0x00, 1003)),
            "wg ombrel0 peer BwcHBwcH no handshake rx 1234 tx 5678");
  EXPECT_EQ(text(answerProviderMessage(state, "ombrel0", key(7), 0x01, 1003)), "(none)");
}

TEST(DirectTunnelRecords, RoundTripAndDamagedFilesAreRefused) {
  VPNTunnelConfiguration c;
  c.identifier = "A";
  c.localizedDescription = "Corvane VPN";
  c.enabled = true;
  c.protocol = VPNTunnelProtocol{"p.vpn",
                                 "Corvane paired peer",
                                 Bytes{0, 1, 255},
                                 false,
                                 false,
                                 {{"labDiagnosticAccessGroup", "g"}}};
  VPNTunnelConfiguration bare;
  bare.identifier = "B";
  std::vector<VPNTunnelConfiguration> all{c, bare};
  EXPECT_EQ(DirectTunnelSystem::decodeRecords(DirectTunnelSystem::encodeRecords(all)), all);
  for (const char* damaged : {"", "{}", "[]", R"({"configurations":[{"identifier":""}]})",
                              R"({"configurations":[{"identifier":"A","localizedDescription":"",)"
                              R"("enabled":true,"onDemandEnabled":false,"protocol":{}}]})"}) {
    EXPECT_THROW(DirectTunnelSystem::decodeRecords(damaged), VPNError) << damaged;
  }
}

}  // namespace
}  // namespace ombrel
