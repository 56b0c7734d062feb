#pragma once

// The kernel's WireGuard, configured over generic netlink (family "wireguard"), driven with the
// same key=value lines as wireguard-go's UAPI so callers do not care which one runs. Also the
// rtnetlink steps both kinds of interface need: making a "wireguard" link, deleting a link.
//
// Only what this product configures is translated: private_key, listen_port, replace_peers,
// public_key, remove, update_only, endpoint (IP literals), persistent_keepalive_interval,
// replace_allowed_ips, allowed_ip. Other keys are refused rather than dropped.
//
// None of this can run on a machine without the module; the encoding and decoding are tested
// against each other and the choice of backend is tested with probes (see wireguard_device.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneVPN/linux/wireguard_uapi.h"
#include "base/bytes.h"

namespace ombrel {

// The id of the generic-netlink family "wireguard", or nothing when the kernel has none
// (module absent and not loadable, or no netlink at all).
std::optional<std::uint16_t> wireGuardFamilyId();

// Creates a link of kind "wireguard" (which loads the module on demand where allowed). Returns
// an error text; "exists" when a link of that name is already there.
std::optional<std::string> createWireGuardLink(const std::string& interfaceName);

// Deletes a link by name; does nothing when there is none.
void deleteLink(const std::string& interfaceName);

class WireGuardNetlink : public WireGuardControl {
 public:
  WireGuardNetlink(std::string interfaceName, std::uint16_t family)
      : interfaceName_(std::move(interfaceName)), family_(family) {}

  std::optional<std::string> set(std::string_view lines) const override;
  std::optional<WireGuardDeviceState> get() const override;

  // The WG_CMD_SET_DEVICE message for `lines` (netlink header included, sequence 0), or the
  // reason the lines cannot be translated in `error`.
  static std::optional<Bytes> encodeSet(std::string_view interfaceName, std::uint16_t family,
                                        std::string_view lines, std::string& error);
  // Folds the payloads (generic-netlink header onwards) of WG_CMD_GET_DEVICE replies into one
  // state; a peer split over several messages is joined. Nothing for a broken message.
  static std::optional<WireGuardDeviceState> parseGet(const std::vector<Bytes>& payloads);

 private:
  std::string interfaceName_;
  std::uint16_t family_;
};

}  // namespace ombrel
