#include "CorvaneVPN/vpn_secret_store.h"

#include "CorvaneVPN/vpn_error.h"
#include "OmbrelKit/crypto/digest.h"
#include "OmbrelKit/crypto/random.h"
#include "OmbrelKit/crypto/secure_memory.h"
#include "OmbrelKit/port_mapping.h"

namespace ombrel {
namespace {

// The key in an owner item's data, or nothing when the read found no item. An item that is
// there but holds anything but 32 bytes is an error, not an absence: answering "none" would
// make the caller store a second, different key for the same identity.
std::optional<crypto::X25519PrivateKey> ownerKeyOf(VPNKeychain::DataResult result) {
  if (result.status == VPNKeychain::itemNotFound) return std::nullopt;
  if (result.status != VPNKeychain::ok) throw VPNError::keychainFailure(result.status);
  if (!result.data || result.data->size() != crypto::x25519KeySize) {
    if (result.data) crypto::wipe(*result.data);
    throw VPNError::keychainFailure(VPNKeychain::decodeFailure);
  }
  crypto::X25519PrivateKey key(*result.data);
  crypto::wipe(*result.data);
  return key;
}

}  // namespace

VPNSecretStore::VPNSecretStore(std::shared_ptr<VPNKeychain> keychain)
    : keychain_(std::move(keychain)) {
  if (!keychain_) throw VPNError::unavailable();
}

std::string VPNSecretStore::ownerAccount(ByteView pinnedIdentity) {
  return hexString(crypto::sha256(pinnedIdentity));
}

Bytes VPNSecretStore::save(std::string_view text, std::string_view accessGroup) {
  // Text that is not UTF-8 could be stored but never loaded again; refuse it now.
  if (accessGroup.empty() || text.size() > maxSecretSize || !PortMapping::isUTF8(view(text))) {
    throw VPNError::invalidConfiguration();
  }
  VPNKeychain::Item item{std::string(configurationService), crypto::randomUUIDString(),
                         std::string(accessGroup), toBytes(text)};
  auto result = keychain().add(item);
  crypto::wipe(item.value);
  if (result.status != VPNKeychain::ok || result.reference.empty()) {
    throw VPNError::unavailable();
  }
  return std::move(result.reference);
}

void VPNSecretStore::checkConfigurationReference(ByteView reference) {
  if (reference.empty() || reference.size() > maxReferenceSize) {
    throw VPNError::invalidConfiguration();
  }
  auto result = keychain().attributes(reference);
  if (result.status != VPNKeychain::ok) throw VPNError::keychainFailure(result.status);
  if (result.attributes.service != configurationService) throw VPNError::invalidConfiguration();
}

std::string VPNSecretStore::load(ByteView reference) {
  checkConfigurationReference(reference);
  auto result = keychain().data(reference);
  if (result.status != VPNKeychain::ok) throw VPNError::keychainFailure(result.status);
  if (!result.data || result.data->size() > maxSecretSize || !PortMapping::isUTF8(*result.data)) {
    if (result.data) crypto::wipe(*result.data);
    throw VPNError::invalidConfiguration();
  }
  std::string text = toString(*result.data);
  crypto::wipe(*result.data);
  return text;
}

void VPNSecretStore::remove(ByteView reference) {
  try {
    checkConfigurationReference(reference);
  } catch (const VPNError& error) {
    if (error == VPNError::keychainFailure(VPNKeychain::itemNotFound)) return;
    throw;
  }
  const int status = keychain().remove(reference);
  if (status != VPNKeychain::ok && status != VPNKeychain::itemNotFound) {
    throw VPNError::keychainFailure(status);
  }
}

crypto::X25519PrivateKey VPNSecretStore::ownerKey(ByteView pinnedIdentity,
                                                  std::string_view accessGroup) {
  if (pinnedIdentity.size() != 32 || accessGroup.empty()) throw VPNError::invalidConfiguration();
  const std::string account = ownerAccount(pinnedIdentity);
  auto read = [&] { return ownerKeyOf(keychain().find(ownerService, account, accessGroup)); };
  if (auto stored = read()) return *stored;

  auto key = crypto::X25519PrivateKey::generate();
  VPNKeychain::Item item{std::string(ownerService), account, std::string(accessGroup),
                         key.rawRepresentation()};
  const int status = keychain().add(item).status;
  crypto::wipe(item.value);
  if (status == VPNKeychain::ok) return key;
  if (status != VPNKeychain::duplicateItem) throw VPNError::keychainFailure(status);
  // Another caller stored one first: theirs is the key from now on.
  if (auto stored = read()) return *stored;
  throw VPNError::keychainFailure(VPNKeychain::itemNotFound);
}

}  // namespace ombrel
