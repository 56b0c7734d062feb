#pragma once

#include <cstdint>
#include <string>

#include "CorvaneVPN/vpn_endpoint.h"
#include "OmbrelKit/crypto/x25519.h"
#include "base/bytes.h"

namespace ombrel {

// What an accepted offer yields and what the tunnel controller renders: both ends' tunnel
// addresses, the peer's verified WireGuard key and where to send its packets. The MTU and
// keepalive are fixed so that both sides configure the same tunnel.
class VPNTunnelPlan {
 public:
  static constexpr int mtu = 1280;
  static constexpr int keepaliveSeconds = 25;

  // Throws VPNError::invalidConfiguration unless both addresses are lab addresses
  // (VPNAddresses::isLabAddress), they differ, and the key is 32 bytes not all zero.
  VPNTunnelPlan(std::string localAddress, std::string peerAddress, Bytes verifiedPeerKey,
                VPNEndpoint endpoint);

  const std::string& localAddress() const { return localAddress_; }
  const std::string& peerAddress() const { return peerAddress_; }
  const Bytes& peerPublicKey() const { return peerPublicKey_; }
  const VPNEndpoint& endpoint() const { return endpoint_; }

  // The WireGuard configuration text for this side: eleven lines ([Interface] with the private
  // key, address, listen port and MTU; an empty line; [Peer] with the peer key, allowed
  // address, endpoint and keepalive) joined by line feeds, none after the last. The result
  // holds the private key: never log it. Throws VPNError::invalidConfiguration for port 0.
  std::string render(const crypto::X25519PrivateKey& privateKey, std::uint16_t listenPort) const;

  bool operator==(const VPNTunnelPlan&) const = default;

 private:
  std::string localAddress_;
  std::string peerAddress_;
  Bytes peerPublicKey_;
  VPNEndpoint endpoint_;
};

// A WireGuard public key as the records require it: 32 bytes, not all zero.
bool isUsableWireGuardKey(ByteView key);

}  // namespace ombrel
