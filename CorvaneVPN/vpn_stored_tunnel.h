#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "CorvaneVPN/vpn_tunnel_plan.h"
#include "OmbrelKit/crypto/x25519.h"
#include "base/bytes.h"

namespace ombrel {

// The secret record of one tunnel configuration, kept in the keychain rather than in the
// configuration itself: this side's raw private key and everything needed to rebuild the plan.
// Its JSON form has the field names as keys in declaration order, Base64 for the byte fields and
// numbers for the ports. Whatever prints it (description(), operator<<) shows only the redacted
// text, never a field. The private key copy is wiped when the record goes away.
struct VPNStoredTunnel {
  Bytes privateKey;
  std::string localAddress;
  std::string peerAddress;
  Bytes peerKey;
  std::string endpointAddress;
  std::uint16_t endpointPort = 0;
  std::uint16_t listenPort = 0;

  // What validatedMaterial() rebuilds.
  struct Material {
    VPNTunnelPlan plan;
    crypto::X25519PrivateKey privateKey;
    std::uint16_t listenPort;
  };

  static constexpr std::string_view redactedDescription = "Corvane VPN configuration (redacted)";

  VPNStoredTunnel() = default;
  // Copies the plan's addresses, peer key and endpoint and the raw private key. Throws
  // VPNError::invalidConfiguration for listen port 0.
  VPNStoredTunnel(const VPNTunnelPlan& plan, const crypto::X25519PrivateKey& privateKey,
                  std::uint16_t listenPort);
  VPNStoredTunnel(const VPNStoredTunnel&) = default;
  VPNStoredTunnel(VPNStoredTunnel&&) = default;
  VPNStoredTunnel& operator=(const VPNStoredTunnel&) = default;
  VPNStoredTunnel& operator=(VPNStoredTunnel&&) = default;
  ~VPNStoredTunnel();

  // The record in `json`: an object with every key of the right JSON type (ports integers in
  // range, byte fields strict Base64); other keys are ignored. Only the shape is checked here;
  // validatedMaterial() checks the values. Throws VPNError::invalidConfiguration otherwise.
  static VPNStoredTunnel decode(std::string_view json);

  // The JSON form as UTF-8 text. It holds the private key: store it, never log it.
  std::string encodedSecret() const;

  // Rebuilds the plan, key and port under the same rules that made them (private key 32 bytes,
  // listen port not 0, VPNEndpoint, VPNTunnelPlan). Throws VPNError::invalidConfiguration.
  Material validatedMaterial() const;

  // Always "Corvane VPN configuration (redacted)".
  std::string description() const { return std::string(redactedDescription); }

  bool operator==(const VPNStoredTunnel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const VPNStoredTunnel& tunnel);

}  // namespace ombrel
