#pragma once

// The host's side of the WireGuard tunnel a paired client may ask for: each session's
// `vpnActivate` and `vpnEndpoint` handlers, which turn the client's records into requests to the
// privileged tunnel manager (CorvaneTunnelManager) and its replies into a signed `vpnOffer` or
// a `vpnStatus`; and the tunnel's end with its session.
//
// A session holds at most one tunnel session at a time (the last activation's). It ends:
// - at once when the host ends the session (HostSession::disconnect: the owner revoked the
//   client, turned a service off, or quit);
// - 30 seconds after the client's connection went away, unless the host ended it first: the
//   tunnel outlives a dropped control connection that long, and the session stays live for
//   the controller meanwhile;
// - when an activation fails on the host's side, so the manager keeps nothing half made.
//
// Threading: install() before the session starts; the handlers, the teardown and every reply
// run on the session's connection queue (replies hop back there from the manager's queue);
// the disconnect hook runs on the caller's thread, so the tunnel session sits under a mutex.
// Lifetime: sessions keep the services (and the manager) alive through their handlers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneVPN/corvane_tunnel_manager.h"
#include "OmbrelKit/uuid.h"
#include "base/bytes.h"

namespace ombrel {

class HostSession;
struct VPNActivationRequest;

class VPNServices : public std::enable_shared_from_this<VPNServices> {
 public:
  static constexpr std::size_t maxActivationBody = 4095;
  // Activations of one session closer together than this are ignored.
  static constexpr double activationInterval = 5.0;
  // How long a host binding is good for.
  static constexpr std::int64_t bindingLifetime = 60;
  static constexpr double controlClosedGrace = 30.0;
  static constexpr const char* notReadyText = "電腦原生 VPN 管理服務未就緒";
  static constexpr const char* endpointExchangedText = "端點已交換";
  static constexpr const char* endpointFailedText = "VPN 端點更新失敗";

  static std::shared_ptr<VPNServices> create(std::shared_ptr<CorvaneTunnelManager> manager);

  // Registers the session's tunnel handlers, teardown and disconnect hook. Before start().
  void install(const std::shared_ptr<HostSession>& session);

 private:
  struct SessionTunnel;

  explicit VPNServices(std::shared_ptr<CorvaneTunnelManager> manager);

  void activate(HostSession& session, const std::shared_ptr<SessionTunnel>& tunnel, ByteView body);
  // The manager's answer to an activation, on the connection queue.
  void activated(HostSession& session, const std::shared_ptr<SessionTunnel>& tunnel,
                 const VPNActivationRequest& request, const CorvaneTunnelManager::Result& result);
  void activationFailed(HostSession& session, SessionTunnel& tunnel, const UUID& tunnelSession,
                        const std::string& why);
  void endpoint(HostSession& session, const std::shared_ptr<SessionTunnel>& tunnel, ByteView body);
  void closed(HostSession& session, const std::shared_ptr<SessionTunnel>& tunnel);
  // Stops `tunnelSession` and lets the reply go.
  void stop(const UUID& tunnelSession);

  const std::shared_ptr<CorvaneTunnelManager> manager_;
};

}  // namespace ombrel
