#include "CorvaneVPN/vpn_tunnel_plan.h"

#include <algorithm>

#include "CorvaneVPN/vpn_addresses.h"
#include "CorvaneVPN/vpn_error.h"
#include "OmbrelKit/crypto/secure_memory.h"
#include "base/base64.h"

namespace ombrel {

bool isUsableWireGuardKey(ByteView key) {
  return key.size() == 32 && std::any_of(key.begin(), key.end(), [](auto b) { return b != 0; });
}

VPNTunnelPlan::VPNTunnelPlan(std::string localAddress, std::string peerAddress,
                             Bytes verifiedPeerKey, VPNEndpoint endpoint)
    : localAddress_(std::move(localAddress)),
      peerAddress_(std::move(peerAddress)),
      peerPublicKey_(std::move(verifiedPeerKey)),
      endpoint_(std::move(endpoint)) {
  if (!VPNAddresses::isLabAddress(localAddress_) || !VPNAddresses::isLabAddress(peerAddress_) ||
      localAddress_ == peerAddress_ || !isUsableWireGuardKey(peerPublicKey_)) {
    throw VPNError::invalidConfiguration();
  }
}

std::string VPNTunnelPlan::render(const crypto::X25519PrivateKey& privateKey,
                                  std::uint16_t listenPort) const {
  if (listenPort == 0) throw VPNError::invalidConfiguration();
  Bytes raw = privateKey.rawRepresentation();
  std::string lines[] = {
      "[Interface]",
      "PrivateKey = " + base64::encode(raw),
      "Address = " + localAddress_ + "/32",
      "ListenPort = " + std::to_string(listenPort),
      "MTU = " + std::to_string(mtu),
      "",
      "[Peer]",
      "PublicKey = " + base64::encode(peerPublicKey_),
      "AllowedIPs = " + peerAddress_ + "/32",
      "Endpoint = " + endpoint_.wireGuardValue(),
      "PersistentKeepalive = " + std::to_string(keepaliveSeconds),
  };
  crypto::wipe(raw);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  std::fill(lines[1].begin(), lines[1].end(), '\0');
  return text;
}

}  // namespace ombrel
