#pragma once

// The tunnel configurations where NetworkManager runs: WireGuard connection profiles
// (vpn_network_manager_profile.h) managed over the system bus through libnm. NetworkManager
// runs the kernel's WireGuard; the provider messages are answered from that interface over
// netlink, as the direct system answers them from its own.
//
// Threading: each call runs libnm on a private main context of its own and waits for it, so
// calls may come from any thread; they run one at a time.

#include <memory>
#include <mutex>
#include <string>

#include "CorvaneVPN/vpn_tunnel_controller.h"

namespace ombrel {

class NetworkManagerTunnelSystem : public VPNTunnelSystem {
 public:
  // The system when NetworkManager answers on the system bus; nothing otherwise (no bus, no
  // NetworkManager, or it does not answer).
  static std::shared_ptr<NetworkManagerTunnelSystem> connect(
      std::shared_ptr<VPNKeychain> keychain, std::string interfaceName = "ombrel-wg0");
  ~NetworkManagerTunnelSystem() override;

  std::vector<VPNTunnelConfiguration> loadAll() override;
  void save(VPNTunnelConfiguration& configuration) override;
  VPNTunnelConfiguration reload(const std::string& identifier) override;
  VPNConnectionStatus status(const std::string& identifier) override;
  void start(const VPNTunnelConfiguration& configuration) override;
  void stop(const std::string& identifier) override;
  bool sendProviderMessage(const std::string& identifier, ByteView message,
                           ProviderReply reply) override;

  struct Client;
  NetworkManagerTunnelSystem(std::unique_ptr<Client> client, std::shared_ptr<VPNKeychain> keychain,
                             std::string interfaceName);

 private:
  std::unique_ptr<Client> client_;
  std::shared_ptr<VPNKeychain> keychain_;
  std::string interfaceName_;
  std::mutex mutex_;
};

}  // namespace ombrel
