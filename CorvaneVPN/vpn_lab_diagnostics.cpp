#include "CorvaneVPN/vpn_lab_diagnostics.h"

#include "OmbrelKit/port_mapping.h"

namespace ombrel {

void VPNLabDiagnostics::record(VPNKeychain& keychain, std::string_view text,
                               std::string_view accessGroup) {
  if (accessGroup.empty() || text.size() > maxNoteSize || !PortMapping::isUTF8(view(text))) return;
  const int status = keychain.update(service, account, accessGroup, view(text));
  if (status == VPNKeychain::itemNotFound) {
    keychain.add(
        {std::string(service), std::string(account), std::string(accessGroup), toBytes(text)});
  }
}

std::optional<std::string> VPNLabDiagnostics::read(VPNKeychain& keychain,
                                                   std::string_view accessGroup) {
  auto result = keychain.find(service, account, accessGroup);
  if (result.status != VPNKeychain::ok || !result.data || result.data->size() > maxNoteSize ||
      !PortMapping::isUTF8(*result.data)) {
    return std::nullopt;
  }
  return toString(*result.data);
}

}  // namespace ombrel
