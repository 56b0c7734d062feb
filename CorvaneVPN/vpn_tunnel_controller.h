#pragma once

// The device side of the tunnel: turns a verified plan into a saved tunnel configuration of the
// system, keeps the WireGuard secret in the keychain (the configuration carries only a reference
// to it), starts and stops the tunnel, and asks the running tunnel for a short summary or the
// endpoint it last heard its peer from.
//
// `VPNTunnelSystem` is the seam to the system's tunnel configurations. On Linux there are two:
// NetworkManager's WireGuard connection profiles where NetworkManager runs
// (linux/vpn_network_manager_system.h), else a WireGuard interface configured directly
// (linux/vpn_direct_tunnel_system.h). `openTunnelSystem()` picks one.
//
// Threading: every operation of the controller is synchronous on the caller's thread. Callers
// on several threads are safe: concurrent `reload` calls share one read of the system's
// configurations, and `prepareTest`, `startTest` and `stopTest` run one at a time. The two
// provider queries wait for at most their time limit (3 s and 8 s) on the controller's timer
// queue; an answer arriving after that changes nothing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ombrel {

class SerialQueue;
class VPNKeychain;
class VPNTunnelPlan;
namespace crypto {
class X25519PrivateKey;
}

enum class VPNConnectionStatus {
  invalid,
  disconnected,
  connecting,
  connected,
  reasserting,
  disconnecting
};

// "connected", "disconnected", ... for logs.
const char* describe(VPNConnectionStatus status);

// What the tunnel is told: which provider runs it and where its secret is. The secret itself
// (the JSON of a VPNStoredTunnel) stays in the keychain under `passwordReference`.
struct VPNTunnelProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  Bytes passwordReference;
  bool disconnectOnSleep = false;
  bool includeAllNetworks = false;
  std::map<std::string, std::string> providerConfiguration;

  bool operator==(const VPNTunnelProtocol&) const = default;
};

// One tunnel configuration as the system keeps it.
struct VPNTunnelConfiguration {
  // The system's name for a saved configuration; empty until the first save assigns one.
  std::string identifier;
  // Absent for a configuration that is not a tunnel-provider one (or a new, empty one).
  std::optional<VPNTunnelProtocol> protocol;
  std::string localizedDescription;
  bool enabled = false;
  // On-demand connection is never switched on here; there are no on-demand rules to keep.
  bool onDemandEnabled = false;

  bool operator==(const VPNTunnelConfiguration&) const = default;
};

// Builds the protocol of a prepared configuration.
struct VPNTunnelProfile {
  static constexpr std::string_view serverAddress = "Corvane paired peer";
  static constexpr std::string_view labAccessGroupKey = "labDiagnosticAccessGroup";

  // Throws VPNError::invalidConfiguration unless `providerBundleIdentifier` is
  // `applicationIdentifier` followed by ".vpn" (an empty application identifier never
  // matches) and `secretReference` is not empty. The result names the provider, the fixed
  // server address and the reference; it neither disconnects on sleep nor includes all
  // networks, and its provider configuration is still empty.
  static VPNTunnelProtocol prepare(std::string_view applicationIdentifier,
                                   std::string_view providerBundleIdentifier,
                                   ByteView secretReference);

  // "Corvane VPN Lab" when the provider identifier contains "labvpn", else "Corvane VPN".
  static std::string description(std::string_view providerIdentifier);
};

// The system's tunnel configurations of this application. Every call may block (system bus,
// netlink, files); failures throw VPNError (or the system's own error, which the controller
// passes on).
class VPNTunnelSystem {
 public:
  virtual ~VPNTunnelSystem() = default;

  // Every tunnel configuration this application saved, whatever its provider.
  virtual std::vector<VPNTunnelConfiguration> loadAll() = 0;
  // Saves `configuration`, giving it an identifier when it has none. On failure nothing saved
  // changes and `configuration` keeps its identifier.
  virtual void save(VPNTunnelConfiguration& configuration) = 0;
  // The saved configuration as it is now; throws VPNError::unavailable when it is gone.
  virtual VPNTunnelConfiguration reload(const std::string& identifier) = 0;

  // The connection state of a saved configuration; invalid for an identifier it does not know.
  virtual VPNConnectionStatus status(const std::string& identifier) = 0;
  // Brings the tunnel of a saved configuration up, reading its secret through the protocol's
  // password reference. Throws when it cannot.
  virtual void start(const VPNTunnelConfiguration& configuration) = 0;
  // Takes the tunnel down; does nothing when it is not up.
  virtual void stop(const std::string& identifier) = 0;

  // The running tunnel's answer to a one-byte message (0x00: runtime summary, 0x01: discovered
  // endpoint). Returns false when the message could not be sent, and then never calls `reply`.
  // Otherwise `reply` is called at most once, from any thread, possibly before this returns,
  // with the answer or nothing.
  using ProviderReply = std::function<void(std::optional<Bytes> answer)>;
  virtual bool sendProviderMessage(const std::string& identifier, ByteView message,
                                   ProviderReply reply) = 0;
};

// NetworkManager when it answers on the system bus, else a directly configured interface.
// Logs which. Secrets are read from `keychain` when a tunnel starts.
std::shared_ptr<VPNTunnelSystem> openTunnelSystem(std::shared_ptr<VPNKeychain> keychain);

class VPNTunnelController {
 public:
  struct Options {
    // The tunnel provider: `applicationIdentifier` followed by ".vpn".
    std::string providerIdentifier;
    // The keychain access group the secrets live in; never empty.
    std::string accessGroup;
    // The application's identifier ("com.tamsovern.ombrel.client" for the reference client).
    std::string applicationIdentifier;
    std::shared_ptr<VPNTunnelSystem> system;
    std::shared_ptr<VPNKeychain> keychain;
    // Where the provider queries' time limits fire; null means a queue of Runtime::shared().
    // Tests give a queue whose clock they move.
    std::shared_ptr<SerialQueue> timerQueue;
  };

  static constexpr double runtimeSummaryLimit = 3;  // seconds
  static constexpr double endpointLimit = 8;        // seconds
  static constexpr std::size_t maxAnswerBytes = 127;

  // Throws VPNError::invalidConfiguration when the provider identifier is not the
  // application's identifier followed by ".vpn", the access group is empty, or the system or
  // keychain is missing.
  explicit VPNTunnelController(Options options);
  ~VPNTunnelController();
  VPNTunnelController(const VPNTunnelController&) = delete;
  VPNTunnelController& operator=(const VPNTunnelController&) = delete;

  // The held configuration's connection state; invalid when none is held.
  VPNConnectionStatus status() const;
  bool hasConfiguration() const;

  // Reads the system's configurations once and holds the one for this provider. Concurrent
  // callers share one read and its outcome. Two configurations for this provider throw
  // VPNError::invalidConfiguration and leave the controller unloaded, so a later call reads
  // again.
  void reload();

  // Saves a configuration for `plan` whose secret (a new keychain item) replaces the previous
  // one, which is removed once the configuration is saved. Throws VPNError::unavailable,
  // writing nothing, while the held tunnel is neither invalid nor disconnected. A failed save
  // removes the new secret and leaves the saved configuration and its secret as they were.
  void prepareTest(const VPNTunnelPlan& plan, const crypto::X25519PrivateKey& privateKey,
                   std::uint16_t listenPort);

  // Throws VPNError::unavailable without a held configuration (it does not reload by itself)
  // and VPNError::invalidConfiguration when the saved configuration is not for this provider
  // or includes all networks; the system's start error otherwise.
  void startTest();
  // Stops the held tunnel when it is this provider's; otherwise does nothing.
  void stopTest();

  // The running tunnel's short answers (1 to 127 bytes of UTF-8). Throw VPNError::unavailable
  // when the tunnel is not connected, the message cannot be sent, the answer is missing, empty,
  // too long or not UTF-8, or it does not come within the limit.
  std::string runtimeSummary();
  std::string discoverEndpoint();

 private:
  std::optional<VPNTunnelConfiguration> held() const;
  std::string query(std::uint8_t message, double limit);

  Options options_;
  std::shared_ptr<SerialQueue> timerQueue_;

  mutable std::mutex mutex_;  // guards manager_, loaded_, loading_
  std::optional<VPNTunnelConfiguration> manager_;
  bool loaded_ = false;
  std::optional<std::shared_future<void>> loading_;

  std::mutex operationMutex_;  // prepareTest, startTest and stopTest run one at a time
};

}  // namespace ombrel
