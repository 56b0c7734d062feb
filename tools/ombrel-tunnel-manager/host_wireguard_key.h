#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CorvaneVPN/linux/wireguard_uapi.h"

namespace ombrel {

// The host's WireGuard key pair. The private key is made once (X25519) and kept in
// <stateDir>/private.key (Base64, mode 0600), so the key clients see stays the same across
// restarts and reboots.
struct HostWireGuardKey {
  WireGuardKey privateKey{};
  WireGuardKey publicKey{};

  // Loads the key, or creates and stores one when the file does not exist. A file that exists
  // but does not hold a key is an error rather than silently replaced.
  static std::optional<HostWireGuardKey> loadOrCreate(const std::filesystem::path& stateDir,
                                                      std::string& error);
};

}  // namespace ombrel
