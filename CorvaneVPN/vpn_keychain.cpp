#include "CorvaneVPN/vpn_keychain.h"

#include "base/log.h"

namespace ombrel {

std::shared_ptr<VPNKeychain> openKeychain() {
  if (auto keychain = SecretServiceKeychain::connect()) {
    log::line("Corvane VPN: secrets kept in the Secret Service");
    return keychain;
  }
  auto file = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
  log::line("Corvane VPN: no Secret Service answered; secrets kept in a private file");
  return file;
}

}  // namespace ombrel
