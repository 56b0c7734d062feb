#pragma once

// The tunnel manager's bookkeeping: which activation session owns which WireGuard peer and
// tunnel address, on behalf of which local user, and until when.
//
// Rules:
// - Sessions belong to the uid whose control socket activated them; another uid's requests
//   cannot see, renew, redirect or stop them.
// - A client key is on the interface at most once. Activating it again under the same uid
//   replaces the older session (the client re-activated); under another uid it is refused.
// - dynamicAddress: the lowest free 198.19.4.2…254. Otherwise 198.19.4.2, refused while another
//   client holds it; the same client device (same owner key and uid) takes it over.
// - A session expires when it has been idle for `idleSeconds`: no activate or renew or
//   endpoint request and no WireGuard handshake in that time. A live tunnel handshakes every two
//   minutes, so the default of five minutes only removes tunnels nobody uses any more, such as
//   those of a host that crashed before it could send "stop".
// - Nothing is left behind: every sweep removes peers on the interface that no session
//   accounts for, and drops sessions whose peer is gone. The sessions are saved after every
//   change, so a restarted daemon takes its tunnels back (with a fresh expiry) and removes
//   whatever else it finds on the interface.
//
// Threading: single-threaded; the control server calls it from its loop.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneVPN/corvane_tunnel_manager.h"
#include "CorvaneVPN/linux/wireguard_uapi.h"
#include "CorvaneVPN/vpn_endpoint.h"

namespace ombrel {

class TunnelSessions {
 public:
  using Request = CorvaneTunnelManager::Request;
  using Reply = CorvaneTunnelManager::Reply;

  struct Options {
    WireGuardKey hostPublicKey{};
    // The endpoint told to clients; nothing: the first non-loopback IPv4 address of another
    // interface with the device's listen port, looked up per activation.
    std::optional<VPNEndpoint> endpoint;
    std::string interfaceName;
    std::int64_t idleSeconds = 300;
    std::filesystem::path sessionsFile;  // empty: not saved
  };

  struct Session {
    UUID session;
    WireGuardKey clientKey{};
    int addressOctet = 0;  // 198.19.4.<addressOctet>
    std::string owner;
    uid_t uid = 0;
    std::int64_t lastActivity = 0;  // Unix seconds

    std::string clientAddress() const;
  };

  TunnelSessions(const WireGuardControl& device, Options options);

  // One request line (without its newline) from `uid`; the reply line without newline.
  std::string handleLine(std::string_view line, uid_t uid, std::int64_t now);
  Reply handle(const Request& request, uid_t uid, std::int64_t now);

  // Expires idle sessions and reconciles the interface with the sessions (see above).
  void sweep(std::int64_t now);
  // At start: loads the saved sessions, keeps those whose peer is still on the interface with
  // a fresh expiry, and sweeps.
  void restore(std::int64_t now);

  static std::string errorLine(std::string_view error);
  // "address:port", an IPv6 address in square brackets; the address must pass VPNEndpoint.
  static std::optional<VPNEndpoint> parseEndpoint(std::string_view text);

  const std::map<std::string, Session>& sessions() const { return sessions_; }

 private:
  Reply activate(const Request& request, uid_t uid, std::int64_t now);
  Reply sessionReply(const Session& session, std::optional<std::string>& error) const;
  std::optional<std::string> removePeer(const WireGuardKey& key) const;
  void save() const;

  const WireGuardControl& device_;
  Options options_;
  std::map<std::string, Session> sessions_;  // by upper-case session UUID
};

}  // namespace ombrel
