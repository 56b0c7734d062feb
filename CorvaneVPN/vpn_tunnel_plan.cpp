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
  std::string key = base64::encode(raw);
  crypto::wipe(raw);
  std::string text = "[Interface]\nPrivateKey = " + key;
  std::fill(key.begin(), key.end(), '\0');
  text += "\nAddress = " + localAddress_ + "/32" +
          "\nListenPort = " + std::to_string(listenPort) +
          "\nMTU = " + std::to_string(mtu) +
          "\n"
          "\n[Peer]"
          "\nPublicKey = " + base64::encode(peerPublicKey_) +
          "\nAllowedIPs = " + peerAddress_ + "/32" +
          "\nEndpoint = " + endpoint_.wireGuardValue() +
          "\nPersistentKeepalive = " + std::to_string(keepaliveSeconds);
  return text;
}

}  // namespace ombrel
