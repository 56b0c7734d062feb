#pragma once

// The tunnel configurations where no NetworkManager runs: records in one 0600 file, and a
// WireGuard interface this process configures itself when a tunnel starts (the kernel's over
// netlink when it has WireGuard, else wireguard-go through its UAPI socket; see
// wireguard_device.h). Starting needs root or CAP_NET_ADMIN.
//
// A started tunnel is the interface with this side's address /32, a route to the peer's /32,
// MTU 1280 and the one peer with its endpoint and keepalive. Its state is read from the
// interface: connected while it answers. The provider messages are answered from it too: 0x00
// a short summary ("wg ombrel0 peer AbCdEfGh handshake 3 s ago rx 1234 tx 5678"), 0x01 the
// peer's current endpoint ("203.0.113.5:51820"), no answer while none is known.
//
// Only one tunnel runs at a time; the records file holds any number of configurations.
//
// Threading: every call may come from any thread; they run one at a time. The interface is
// made in the network namespace of the thread that starts it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "CorvaneVPN/linux/wireguard_device.h"
#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"

namespace ombrel {

class VPNKeychain;

class DirectTunnelSystem : public VPNTunnelSystem {
 public:
  struct Options {
    // Null means defaultRecordsPath().
    std::filesystem::path recordsFile;
    std::string interfaceName = "ombrel0";
    std::string wireGuardGo = "wireguard-go";
    // Null asks the running kernel which WireGuard to use.
    std::shared_ptr<WireGuardProbe> probe;
  };

  DirectTunnelSystem(std::shared_ptr<VPNKeychain> keychain, Options options);
  ~DirectTunnelSystem() override;

  // $XDG_DATA_HOME/Ombrel Remote/tunnels.json
  static std::filesystem::path defaultRecordsPath();

  std::vector<VPNTunnelConfiguration> loadAll() override;
  void save(VPNTunnelConfiguration& configuration) override;
  VPNTunnelConfiguration reload(const std::string& identifier) override;
  VPNConnectionStatus status(const std::string& identifier) override;
  void start(const VPNTunnelConfiguration& configuration) override;
  void stop(const std::string& identifier) override;
  bool sendProviderMessage(const std::string& identifier, ByteView message,
                           ProviderReply reply) override;

  // The records file's text for a set of configurations, and back; public for the tests.
  static std::string encodeRecords(const std::vector<VPNTunnelConfiguration>& configurations);
  // Throws VPNError::invalidConfiguration for text that is not such a file.
  static std::vector<VPNTunnelConfiguration> decodeRecords(std::string_view text);

 private:
  std::vector<VPNTunnelConfiguration> read() const;

  std::shared_ptr<VPNKeychain> keychain_;
  Options options_;
  std::mutex mutex_;
  WireGuardDevice device_;
  std::string active_;  // the configuration whose tunnel runs
  WireGuardKey peerKey_{};
};

// The secret record a configuration's password reference names, read from `keychain`. Throws
// VPNError::invalidConfiguration for a configuration without a protocol or a record that does
// not decode, and as VPNSecretStore::load does. Shared by both systems.
VPNStoredTunnel storedTunnelFor(const std::shared_ptr<VPNKeychain>& keychain,
                                const VPNTunnelConfiguration& configuration);

// The answer of a running tunnel to a one-byte provider message, read from its interface's
// state (0x00 the summary, 0x01 the peer's endpoint); nothing when the peer or its endpoint is
// not known, or for another message. `now` is Unix seconds. Shared by both systems.
std::optional<Bytes> answerProviderMessage(const WireGuardDeviceState& state,
                                           const std::string& interfaceName,
                                           const WireGuardKey& peerKey, std::uint8_t message,
                                           std::int64_t now);

}  // namespace ombrel
