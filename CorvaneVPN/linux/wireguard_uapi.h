#pragma once

// The text protocol wireguard-go answers on its UAPI socket
// (/var/run/wireguard/<interface>.sock): "set=1" or "get=1", key=value lines, an empty line;
// the reply ends in "errno=N" and an empty line. Keys travel as 64 hex digits. The kernel's
// WireGuard is configured with the same key=value lines (wireguard_netlink.h translates them),
// so the daemon and the direct tunnel drive either through `WireGuardControl`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

using WireGuardKey = std::array<std::uint8_t, 32>;

std::string wireGuardKeyHex(const WireGuardKey& key);
std::optional<WireGuardKey> parseWireGuardKeyHex(std::string_view hex);

struct WireGuardPeerState {
  WireGuardKey publicKey{};
  std::string endpoint;
  std::int64_t lastHandshakeSeconds = 0;  // Unix time; 0 until the first handshake
  std::vector<std::string> allowedIPs;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

struct WireGuardDeviceState {
  std::uint16_t listenPort = 0;
  bool hasPrivateKey = false;
  std::vector<WireGuardPeerState> peers;

  const WireGuardPeerState* peer(const WireGuardKey& key) const;
};

// One WireGuard interface's configuration, whoever runs it.
class WireGuardControl {
 public:
  virtual ~WireGuardControl() = default;
  // One "set" with the given key=value lines (each ending in '\n'). Returns an error text, or
  // nothing when the device took them all.
  virtual std::optional<std::string> set(std::string_view lines) const = 0;
  // The device's state, or nothing when it cannot be reached or its answer is broken.
  virtual std::optional<WireGuardDeviceState> get() const = 0;
};

class WireGuardUAPI : public WireGuardControl {
 public:
  explicit WireGuardUAPI(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  static std::string socketPathFor(std::string_view interfaceName);

  std::optional<std::string> set(std::string_view lines) const override;
  std::optional<WireGuardDeviceState> get() const override;

  const std::string& socketPath() const { return socketPath_; }

  // Parses a "get" reply (without its transport); public so the parser is tested alone.
  static std::optional<WireGuardDeviceState> parseGet(std::string_view reply);

 private:
  std::optional<std::string> exchange(std::string_view request) const;

  std::string socketPath_;
};

}  // namespace ombrel
