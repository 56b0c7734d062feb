#pragma once

// A tunnel configuration as a NetworkManager WireGuard connection profile, and back. The
// profile is what `nmcli connection show` lists: its id is the configuration's description,
// its UUID the configuration's identifier, and user-data keys under "ombrel." carry the rest of
// the configuration, so the profiles of this application can be found among the others.
//
// The WireGuard settings (peer, endpoint, addresses, port) come from the stored tunnel the
// configuration's password reference names. The private key is never written to NetworkManager's
// files: profiles are saved with it marked not-saved, and a started tunnel gets it in memory only.

#include <NetworkManager.h>

#include <memory>
#include <optional>
#include <string>

#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"

namespace ombrel {

struct GObjectUnref {
  void operator()(void* object) const;
};
using NMConnectionPtr = std::unique_ptr<NMConnection, GObjectUnref>;

struct NetworkManagerProfile {
  static constexpr const char* providerKey = "ombrel.provider-identifier";
  static constexpr const char* referenceKey = "ombrel.password-reference";
  static constexpr const char* serverAddressKey = "ombrel.server-address";
  static constexpr const char* flagsKey = "ombrel.flags";
  static constexpr const char* providerConfigurationKey = "ombrel.provider-configuration";

  // The profile for `configuration` (which has a protocol and, for a saved one, an identifier;
  // a new one gets a fresh UUID) on interface `interfaceName`, with the WireGuard settings of
  // `secret`. `withPrivateKey` puts the key in (for the in-memory profile of a started tunnel).
  // Throws VPNError::invalidConfiguration when libnm refuses a value or the profile does not
  // verify.
  static NMConnectionPtr build(const VPNTunnelConfiguration& configuration,
                               const VPNStoredTunnel& secret, const std::string& interfaceName,
                               bool withPrivateKey);

  // The configuration a profile carries; nothing for a profile this application did not make.
  static std::optional<VPNTunnelConfiguration> read(NMConnection* profile);
};

}  // namespace ombrel
