#include "CorvaneVPN/vpn_stored_tunnel.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "CorvaneVPN/vpn_error.h"
#include "OmbrelKit/crypto/secure_memory.h"
#include "OmbrelKit/nv_error.h"
#include "OmbrelKit/nv_json.h"
#include "base/base64.h"

namespace ombrel {
namespace {

// The field names in declaration order; the encoder keeps this order.
constexpr const char* kPrivateKey = "privateKey";
constexpr const char* kLocalAddress = "localAddress";
constexpr const char* kPeerAddress = "peerAddress";
constexpr const char* kPeerKey = "peerKey";
constexpr const char* kEndpointAddress = "endpointAddress";
constexpr const char* kEndpointPort = "endpointPort";
constexpr const char* kListenPort = "listenPort";

}  // namespace

VPNStoredTunnel::VPNStoredTunnel(const VPNTunnelPlan& plan,
                                 const crypto::X25519PrivateKey& privateKey,
                                 std::uint16_t listenPort)
    : localAddress(plan.localAddress()),
      peerAddress(plan.peerAddress()),
      peerKey(plan.peerPublicKey()),
      endpointAddress(plan.endpoint().address()),
      endpointPort(plan.endpoint().port()),
      listenPort(listenPort) {
  if (listenPort == 0) throw VPNError::invalidConfiguration();
  this->privateKey = privateKey.rawRepresentation();
}

VPNStoredTunnel::~VPNStoredTunnel() { crypto::wipe(privateKey); }

VPNStoredTunnel VPNStoredTunnel::decode(std::string_view json) {
  try {
    const auto j = NVJSON::parse(view(json));
    VPNStoredTunnel tunnel;
    NVJSON::read(j, kPrivateKey, tunnel.privateKey);
    NVJSON::read(j, kLocalAddress, tunnel.localAddress);
    NVJSON::read(j, kPeerAddress, tunnel.peerAddress);
    NVJSON::read(j, kPeerKey, tunnel.peerKey);
    NVJSON::read(j, kEndpointAddress, tunnel.endpointAddress);
    NVJSON::read(j, kEndpointPort, tunnel.endpointPort);
    NVJSON::read(j, kListenPort, tunnel.listenPort);
    return tunnel;
  } catch (const NVError&) {
    throw VPNError::invalidConfiguration();
  } catch (const nlohmann::json::exception&) {
    throw VPNError::invalidConfiguration();
  }
}

std::string VPNStoredTunnel::encodedSecret() const {
  // An ordered object, so the keys come out in declaration order as documented.
  nlohmann::ordered_json j;
  std::string key = base64::encode(privateKey);
  j[kPrivateKey] = key;
  std::fill(key.begin(), key.end(), '\0');
  j[kLocalAddress] = localAddress;
  j[kPeerAddress] = peerAddress;
  j[kPeerKey] = base64::encode(peerKey);
  j[kEndpointAddress] = endpointAddress;
  j[kEndpointPort] = endpointPort;
  j[kListenPort] = listenPort;
  try {
    // Strict: a text field that is not UTF-8 is refused rather than silently altered.
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    throw VPNError::invalidConfiguration();
  }
}

VPNStoredTunnel::Material VPNStoredTunnel::validatedMaterial() const {
  if (privateKey.size() != crypto::x25519KeySize || listenPort == 0) {
    throw VPNError::invalidConfiguration();
  }
  VPNEndpoint endpoint(endpointAddress, endpointPort);
  VPNTunnelPlan plan(localAddress, peerAddress, peerKey, std::move(endpoint));
  try {
    return Material{std::move(plan), crypto::X25519PrivateKey(privateKey), listenPort};
  } catch (const NVError&) {
    throw VPNError::invalidConfiguration();
  }
}

std::ostream& operator<<(std::ostream& out, const VPNStoredTunnel& tunnel) {
  return out << tunnel.description();
}

}  // namespace ombrel
