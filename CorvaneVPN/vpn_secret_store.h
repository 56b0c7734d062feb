#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "CorvaneVPN/vpn_keychain.h"
#include "OmbrelKit/crypto/x25519.h"
#include "base/bytes.h"

namespace ombrel {

// The keychain items of the tunnel: configuration secrets (one item per save, under a fresh
// UUID account, named afterwards by persistent reference) and the per-identity WireGuard owner
// key. load() and remove() only ever touch configuration items, whatever reference they get.
//
// Threading: no state of its own; as thread-safe as its keychain.
class VPNSecretStore {
 public:
  static constexpr std::string_view configurationService =
      "com.tamsovern.corvane.wireguard.configuration";
  static constexpr std::string_view ownerService = "com.tamsovern.corvane.wireguard.owner";
  static constexpr std::size_t maxSecretSize = 16384;
  static constexpr std::size_t maxReferenceSize = 4096;

  // Throws VPNError::unavailable without a keychain.
  explicit VPNSecretStore(std::shared_ptr<VPNKeychain> keychain);

  // Adds a configuration item holding `text` and returns its persistent reference. Throws
  // invalidConfiguration for an empty group or more than 16,384 bytes, unavailable when the
  // keychain does not add it.
  Bytes save(std::string_view text, std::string_view accessGroup);

  // The text of the configuration item `reference` names. Throws invalidConfiguration for a
  // reference that is empty, over 4,096 bytes or names an item of another service, or for data
  // that is missing, over 16,384 bytes or not UTF-8; keychainFailure(status) when the keychain
  // fails.
  std::string load(ByteView reference);

  // Deletes the configuration item; an item that is already gone counts as deleted. Throws as
  // load() does for the reference.
  void remove(ByteView reference);

  // The one WireGuard private key kept for `pinnedIdentity` (32 bytes) in `accessGroup`,
  // created on first use. Concurrent first uses, in this process or others, all get the key
  // that was stored first. Throws invalidConfiguration for a bad identity or empty group,
  // keychainFailure(status) when the keychain fails.
  crypto::X25519PrivateKey ownerKey(ByteView pinnedIdentity, std::string_view accessGroup);

  // The owner item's account for an identity: lower-case hex SHA-256, 64 characters.
  static std::string ownerAccount(ByteView pinnedIdentity);

 private:
  VPNKeychain& keychain() const { return *keychain_; }
  // Throws unless `reference` names an item of the configuration service.
  void checkConfigurationReference(ByteView reference);

  std::shared_ptr<VPNKeychain> keychain_;
};

}  // namespace ombrel
