#pragma once

// One connection of the reference client: handshake, key pinning, hello, pairing and the test
// actions, reported as one JSON line per event on the given stream.
//
// Events: {"event":"sas","sas":"123 456","hostID":"..."}, {"event":"pinned",...},
// {"event":"keyMismatch",...}, {"event":"hello",...HostHello fields}, {"event":"pairResult",
// "ok":...,"message":...,"code":...}, {"event":"pong","bytes":N,"rttMs":X},
// {"event":"sent","type":N, "bytes":N}, {"event":"clipboard","text":"..."},
// {"event":"clipboardImage","bytes":N}, {"event":"closed","error":null|"text"}.
//
// Flow: ready -> hello sent -> hostHello; with `pair` and not authorized a pair request, then
// pairResult (and a second hostHello when allowed); then the actions in order (ping, raw
// message, clipboard text); then `linger` seconds of listening, or the mode (below) when one is
// given; then close. New message kinds (stream, input, clipboard, files) come as modes.
//
// With `ice`, an authorized relayed session first moves to a direct path (ice_upgrade.h): a
// second session over the ICE data channel, which must present the same host key, runs the
// actions and the mode, and its end ends the run; the relayed connection stays open beside it
// unless `iceCloseRelay` closes it once the second session is authorized. Events:
// {"event":"ice","state":"open"|"path"|"failed","text":"ice: open"|"ice: path SUMMARY"|
// "ice: failed REASON"} and {"event":"relayClosed","error":...}. A host that does not offer the
// capability, or an attempt whose channel does not open, is reported as failed and the actions
// run on the relayed connection; the exit status is then `iceFailed`.
//
// Threading: everything runs on the connection's queue; `run` blocks the calling thread until
// the connection ends and returns the exit status.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "OmbrelKit/messages.h"
#include "OmbrelKit/nv_connection.h"
#include "host_pins.h"
#include "ice_upgrade.h"

namespace ombrel {

// A mode that takes over an authorized session once the actions are done (streaming, ...).
// Runs on the connection's queue; it closes the connection when it is done.
class ClientMode {
 public:
  using Emit = std::function<void(const nlohmann::json&)>;
  virtual ~ClientMode() = default;
  virtual void begin(std::shared_ptr<NVConnection> conn, Emit emit) = 0;
  // Every message after begin(); false leaves it to the session's own handling.
  virtual bool handle(MessageType type, const Bytes& body) = 0;
  // The connection closed: finish files, print a summary.
  virtual void end() {}
  // The exit status the mode asks for: ClientSession::ok when all went as planned.
  virtual int status() const { return 0; }
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  struct Options {
    std::string host;
    std::uint16_t port = 47800;
    std::string expectedHostID;  // empty: any host, judged by the pins of its address
    // Through a relay: `host`/`port` are the relay's, and the relay is asked for
    // `expectedHostID` (required then); the key presented must be that ID's.
    bool viaRelay = false;
    std::string name = "ombrel-client";
    std::string model = "Linux";
    bool pair = false;
    std::optional<std::int64_t> grantMinutes;
    int pings = 0;  // --ping is one; --pings N sends N, `pingInterval` apart
    double pingInterval = 0.1;
    std::optional<std::uint8_t> rawType;  // --send-raw TYPE:SIZE
    std::size_t rawSize = 0;
    std::optional<std::string> clipboardText;  // --clipboard-text TEXT, pasted with --paste
    bool clipboardPaste = false;
    double linger = 0;
    double timeout = 60;
    std::shared_ptr<ClientMode> mode;
    bool ice = false;
    bool iceCloseRelay = false;
    std::string relayText;  // the --relay text: its hosts are the STUN servers of `ice`
    // The second session of an upgrade: over this transport, and the host must present
    // exactly `hostKey` (instead of the pins' judgement).
    std::shared_ptr<CorvaneByteTransport> transport;
    std::optional<Bytes> hostKey;
  };
  enum Status {
    ok = 0,
    closedWithError = 1,
    keyMismatch = 3,
    refused = 4,
    timedOut = 5,
    iceFailed = 6,
    tunnelFailed = 7
  };

  ClientSession(Options options, DeviceIdentity identity, HostPins& pins, std::ostream& out,
                Runtime& runtime);
  int run();
  // Ends the run as the end of the actions would: {"event":"interrupted"}, then the connection
  // closes and the mode finishes (a tunnel is stopped). Any thread.
  void interrupt();

 private:
  // Connects and starts the session without waiting (run() waits; an ICE session is started).
  void start();
  void ready();
  void handle(MessageType type, const Bytes& body);
  void hostHello(const HostHello& hello);
  void nextAction();
  void finish(int status);
  void emit(const nlohmann::json& event);
  // Direct path: returns false when the host does not offer it (the relayed session goes on).
  bool startICE(const HostHello& hello);
  void iceOpened(std::shared_ptr<ICEPeer> peer);
  void iceAuthorized();
  void iceEnded(int status);
  void emitICE(const std::string& state, const std::string& detail = {});
  // Closes the direct path and waits, bounded, until the stack has told the other side.
  static void closeICE(const std::shared_ptr<ICEPeer>& peer);
  std::string address() const;
  // {"role":"client","id":ID,"v":2} and a line feed: what a relay reads before pairing.
  static Bytes relayPreamble(const std::string& hostID);

  Options options_;
  DeviceIdentity identity_;
  HostPins& pins_;
  std::ostream& out_;
  Runtime& runtime_;
  std::shared_ptr<NVConnection> conn_;
  std::promise<int> done_;
  bool finished_ = false;
  int status_ = ok;
  bool pairSent_ = false;
  bool paired_ = false;
  int pingsSent_ = 0;
  std::shared_ptr<Timer> pingTimer_;
  bool rawSent_ = false;
  bool clipboardSent_ = false;
  bool modeBegun_ = false;
  bool authorized_ = false;
  std::shared_ptr<Timer> lingerTimer_;
  // The upgrade (relayed session): the attempt, then the session over its channel.
  bool iceTried_ = false;
  std::shared_ptr<ICEUpgrade> upgrade_;
  std::shared_ptr<ClientSession> iceSession_;
  std::shared_ptr<ICEPeer> icePeer_;  // the ICE session's transport, closed before run() returns
  // Set by the relayed session on the ICE session before start(); run on the ICE session's
  // queue.
  std::function<void()> onAuthorized_;
  std::function<void(int status)> onFinished_;
};

}  // namespace ombrel
