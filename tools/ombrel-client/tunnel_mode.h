#pragma once

// `ombrel-client --tunnel [--tunnel-endpoint HOST:PORT|-] [--tunnel-listen-port N]`: once the
// host has authorized the client, it asks for the private WireGuard tunnel and brings its own
// side up:
//   1. its WireGuard key is the owner key the keychain keeps for the pinned host key;
//   2. `vpnActivate` carries a fresh activation (session, challenge, the key's public half);
//   3. the host's `vpnOffer` must be signed by the pinned host key, answer this activation
//      (session and challenge), arrive within 60 seconds and be the first one: anything else
//      is refused and configures nothing;
//   4. the plan it yields becomes this side's tunnel through VPNTunnelController (prepareTest,
//      startTest), and the tunnel is up once the controller reports it connected;
//   5. `--tunnel-endpoint HOST:PORT` then tells the host where this side's WireGuard listens
//      (`vpnEndpoint`); with "-" every line of standard input is such an update (an empty
//      line asks the host to renew the tunnel), and the end of standard input ends the run.
// Otherwise the tunnel stays up for `--linger` seconds. When the connection ends, the tunnel
// is stopped (stopTest) before the program exits; SIGINT and SIGTERM end the connection first
// (main.cpp), so a run ended by a signal takes its tunnel down too.
//
// Events (the texts are what a person reads):
//   {"event":"tunnel","state":"up","text":"tunnel: up local=198.19.4.2 peer=198.19.4.1",
//    "local":...,"peer":...,"endpoint":"HOST:PORT"}
//   {"event":"tunnel","state":"summary","text":"tunnel: summary ..."} (when the tunnel answers)
//   {"event":"tunnel","state":"status","ok":B,"text":"tunnel: status ok|failed MESSAGE"}
//   {"event":"tunnel","state":"refused","text":"tunnel: refused REASON"} (a later offer)
//   {"event":"tunnel","state":"failed","text":"tunnel: failed REASON"}
//   {"event":"tunnel","state":"stopped","text":"tunnel: stopped"}
// The exit status is ClientSession::tunnelFailed when the tunnel never came up.
//
// Threading: begin(), handle() and end() on the connection's queue. The controller and the
// keychain block (system bus, wireguard-go, files), so they run one call at a time on the
// mode's own worker thread, whose results hop back to the queue; standard input is read on a
// thread of its own. end() waits for the stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CorvaneVPN/vpn_binding_verifier.h"
#include "client_session.h"

namespace ombrel {

class BlockingWorker;
class Timer;
class VPNKeychain;
class VPNTunnelController;
class VPNTunnelSystem;
namespace crypto {
class X25519PrivateKey;
}

class TunnelMode : public ClientMode, public std::enable_shared_from_this<TunnelMode> {
 public:
  static constexpr const char* applicationIdentifier = "com.tamsovern.ombrel.client";
  static constexpr const char* accessGroup = "com.tamsovern.ombrel.client";
  static constexpr std::uint16_t defaultListenPort = 51821;
  // How long the controller may take to report a started tunnel connected.
  static constexpr double connectLimit = 30;

  struct Config {
    // A `vpnEndpoint` sent once the tunnel is up ("HOST:PORT"); "-": read from standard input.
    std::optional<std::string> endpoint;
    std::uint16_t listenPort = defaultListenPort;
    double linger = 0;
    // Null: the machine's (openKeychain, openTunnelSystem). Tests pass their own.
    std::shared_ptr<VPNKeychain> keychain;
    std::shared_ptr<VPNTunnelSystem> system;
  };

  explicit TunnelMode(Config config);
  ~TunnelMode() override;

  // Parses one tunnel argument at argv[i] (advancing i past its value). True when it was one;
  // `good` tells whether it parsed. The first one makes `mode` a TunnelMode.
  static bool parseArgument(int argc, char** argv, int& i, std::shared_ptr<ClientMode>& mode,
                            bool& good);

  void setLinger(double seconds) { config_.linger = seconds; }

  void begin(std::shared_ptr<NVConnection> conn, Emit emit) override;
  bool handle(MessageType type, const Bytes& body) override;
  void end() override;
  int status() const override;

 private:
  enum class Phase { preparing, offered, starting, up, failed, ended };

  // Each step's blocking half runs on the worker, its rest on the connection's queue.
  void prepared(std::shared_ptr<crypto::X25519PrivateKey> key, std::string error);
  void offer(const Bytes& body);
  void started();
  void statusMessage(const Bytes& body);
  void sendEndpoint(const std::string& endpoint);
  void readEndpoints();
  void fail(const std::string& reason);
  void report(const std::string& state, const std::string& detail,
              nlohmann::json fields = nlohmann::json::object());
  void lingerThenClose();
  std::int64_t unixNow() const;

  Config config_;
  std::shared_ptr<NVConnection> conn_;
  Emit emit_;
  std::shared_ptr<BlockingWorker> worker_;           // one thread: the controller's calls in order
  std::shared_ptr<VPNTunnelController> controller_;  // made and used on the worker
  std::shared_ptr<crypto::X25519PrivateKey> key_;
  // Connection queue.
  Phase phase_ = Phase::preparing;
  std::optional<VPNActivation> activation_;
  std::shared_ptr<Timer> deadline_;
  std::shared_ptr<Timer> linger_;
  bool everUp_ = false;
  bool endpointSent_ = false;
  bool endpointFailed_ = false;
  // Standard input's reader and the pipe whose closing wakes it for the end.
  std::thread reader_;
  int wake_[2] = {-1, -1};
};

}  // namespace ombrel
