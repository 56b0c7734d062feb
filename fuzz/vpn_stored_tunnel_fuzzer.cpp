// The stored tunnel record and the file keychain's store on untrusted bytes (both come back
// from disk or a keychain another program can write). The first byte picks the parser, the rest
// is the text. A record that decodes must re-encode to one that decodes equal; one that
// validates must render. A store that parses must serialize to one that parses equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneVPN/keychain_file_format.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "base/log.h"

using namespace ombrel;

namespace {

void checkStoredTunnel(std::string_view text) {
  VPNStoredTunnel tunnel;
  try {
    tunnel = VPNStoredTunnel::decode(text);
  } catch (const VPNError& error) {
    if (error.kind() != VPNError::Kind::invalidConfiguration) std::abort();
    return;
  }
  std::string encoded;
  try {
    encoded = tunnel.encodedSecret();
  } catch (const VPNError&) {
    std::abort();  // whatever decoded (valid UTF-8 by then) must encode
  }
  if (!(VPNStoredTunnel::decode(encoded) == tunnel)) std::abort();
  try {
    const auto material = tunnel.validatedMaterial();
    const std::string rendered = material.plan.render(material.privateKey, material.listenPort);
    if (rendered.empty() || rendered.back() == '\n') std::abort();
    if (!(VPNStoredTunnel(material.plan, material.privateKey, material.listenPort) == tunnel)) {
      std::abort();
    }
  } catch (const VPNError& error) {
    if (error.kind() != VPNError::Kind::invalidConfiguration) std::abort();
  }
}

void checkKeychainFile(std::string_view text) {
  auto contents = KeychainFileContents::parse(text);
  if (!contents) return;
  auto again = KeychainFileContents::parse(contents->serialize());
  if (!again || again->entries.size() != contents->entries.size()) std::abort();
  for (std::size_t i = 0; i < again->entries.size(); ++i) {
    const auto& a = contents->entries[i];
    const auto& b = again->entries[i];
    if (a.reference != b.reference || a.item.service != b.item.service ||
        a.item.account != b.item.account || a.item.accessGroup != b.item.accessGroup ||
        a.item.value != b.item.value) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (log::setSink([](std::string_view) {}), true);
  (void)quiet;
  if (size < 1 || size > (1 << 16)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    checkStoredTunnel(text);
  } else {
    checkKeychainFile(text);
  }
  return 0;
}
