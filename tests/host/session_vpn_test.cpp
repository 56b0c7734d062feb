// The sessions' tunnel messages with real sessions over loopback and a real tunnel manager
// socket the test scripts: what the host asks the manager, what the client gets back (an offer
// it can verify against the host's pinned key, or the not-ready status), the spacing of
// activations, endpoint updates, and when the tunnel is stopped.

#include "Ombrel_Remote_Host/vpn/session_vpn.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "CorvaneVPN/vpn_binding_verifier.h"
#include "CorvaneVPN/vpn_records.h"
#include "OmbrelKit/messages.h"
#include "OmbrelKit/nv_connection.h"
#include "OmbrelKit/tcp_transport.h"
#include "Ombrel_Remote_Host/session/host_session.h"
#include "base/base64.h"
#include "base/log.h"
#include "host/fake_host_session_delegate.h"
#include "host/session_client.h"
#include "support/loopback.h"
#include "support/mailbox.h"
#include "support/scripted_tunnel_manager.h"

namespace ombrel {
namespace {

using Answer = test::ScriptedTunnelManager::Answer;

using Message = test::SessionMessage;

// The activate answer every test gets until it calls script(): a successful manager line carrying
// a key, an endpoint and a client address, which the first case of the offer test also expects the
// client to accept unchanged.
const std::string kOffer =
    R"({"ok":true,"publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
    R"("endpoint":"203.0.113.5:51820","clientAddress":"198.19.4.7"})";

// A loopback test client with tunnel helpers. roundTrip() may read tunnel answers while it waits
// for its pong; it keeps them in stash so that next() still returns every answer, in the order it
// arrived.
struct Client : test::SessionClient {
  std::deque<Message> stash;

  // The next tunnel answer (vpnOffer or vpnStatus).
  Message next() {
    // Stashed answers arrived before anything still waiting in the mailbox, so they are handed out
    // first and from the front.
    if (!stash.empty()) {
      Message m = std::move(stash.front());
      stash.pop_front();
      return m;
    }
    // Messages that are not tunnel answers, such as pongs and hellos, are read and dropped here.
    for (;;) {
      auto m = messages->take();
      if (!m) {
        ADD_FAILURE() << "no tunnel answer";
        // Returning a ping makes the typed next() see the wrong type and yield nullopt, so a
        // missing answer fails the test without decoding an empty body.
        return {MessageType::ping, {}};
      }
      if (m->type == MessageType::vpnOffer || m->type == MessageType::vpnStatus) return *m;
    }
  }
  // Records a failure and returns nullopt when the answer has another type; otherwise it decodes
  // the body as T.
  template <typename T>
  std::optional<T> next(MessageType type) {
    auto m = next();
    EXPECT_EQ(m.type, type);
    if (m.type != type) return std::nullopt;
    return NVJSON::decode<T>(m.body);
  }
  // Everything sent before has been handled by the session. Tunnel answers that arrive
  // meanwhile are kept for next().
  void roundTrip() {
    // The ping follows every earlier send on the same connection, so its pong comes back only
    // after the session has handled all of them.
    conn->sendJSON(MessageType::ping, PingMessage{.t = 1});
    for (;;) {
      auto m = messages->take();
      if (!m) {
        ADD_FAILURE() << "no pong";
        return;
      }
      if (m->type == MessageType::pong) return;
      // Tunnel answers that overtake the pong are stashed, not lost; every other message is
      // dropped.
      if (m->type == MessageType::vpnOffer || m->type == MessageType::vpnStatus) {
        stash.push_back(std::move(*m));
      }
    }
  }
  void activate(const VPNActivationRequest& request) {
    conn->sendJSON(MessageType::vpnActivate, request);
  }
  void endpoint(const UUID& session, std::string text) {
    conn->sendJSON(MessageType::vpnEndpoint, VPNEndpointUpdate{session, std::move(text)});
  }
};

// Each test gets one runtime on a manual clock and a fake host. It also gets a scripted manager
// socket that answers by operation, and the real manager bridge with VPNServices installed on
// every session it connects. Log lines starting with CORVANE_ are captured for logged().
class SessionVPNTest : public ::testing::Test {
 protected:
  SessionVPNTest() {
    // Only CORVANE_ lines are kept. The previous sink goes back in the destructor, so later tests
    // log as before.
    previousSink = log::setSink([this](std::string_view line) {
      if (line.starts_with("CORVANE_")) lines.put(std::string(line));
    });
  }
  ~SessionVPNTest() override {
    // Teardown closes the client ends, then disconnects the host sessions, then waits on each
    // connection queue so that the close handlers have run before the clock moves.
    for (auto& c : clients) c.conn->close();
    for (auto& c : clients) c.session->disconnect();
    for (auto& c : clients) c.session->conn()->queue()->sync([] {});
    // Sessions still in their grace end with it.
    clock->advance(VPNServices::controlClosedGrace);
    // Flushing the main queue and the manager queue lets timers fired by the advance, and the stop
    // requests they cause, finish before the members are destroyed.
    runtime.mainQueue()->sync([] {});
    manager->queue()->sync([] {});
    log::setSink(previousSink);
  }

  // What the manager answers to each operation (a line without its newline).
  void script(std::string activate, std::string update = R"({"ok":true})") {
    // Both answers are set under scriptLock, the same lock the server's callback takes before it
    // reads them.
    std::lock_guard guard(scriptLock);
    activateAnswer = std::move(activate);
    updateAnswer = std::move(update);
  }

  Client& connect(bool limited = false) {
    // Each client gets its own identity: the key byte is 0x40 plus the number of clients already
    // connected, so the third client uses 0x42.
    const auto keyByte = static_cast<std::uint8_t>(0x40 + clients.size());
    Client client{{.identity = DeviceIdentity(Bytes(32, keyByte))}};
    // Trust, and whether it is limited, is set before connecting, so the host decides on it during
    // the handshake.
    host.setTrusted(client.identity.publicKey(), limited);
    client.connect(runtime, host, "直連", "192.168.1.20",
                   [this](const auto& session) { services->install(session); });
    // A deque keeps the references returned by earlier calls valid when more clients are pushed at
    // the back.
    clients.push_back(std::move(client));
    return clients.back();
  }

  // Whole wall seconds. The binding expiry is checked against this value, for example expiresAt ==
  // now() + 60.
  std::int64_t now() const { return static_cast<std::int64_t>(clock->wallSeconds()); }
  // Addressed to the host's key, with a client WireGuard key made of 32 copies of keyByte, so
  // different bytes give distinguishable keys.
  VPNActivation activation(std::uint8_t keyByte = 0x07) const {
    return VPNActivation(host.identity().publicKey(), Bytes(32, keyByte), now());
  }

  // The next request the manager received, as JSON.
  nlohmann::json asked() {
    // Blocks on the server's request mailbox; an empty result is reported as a failure and turned
    // into null JSON.
    auto line = server.requests.take();
    EXPECT_TRUE(line) << "the manager got no request";
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  // The next request's operation and session.
  std::pair<std::string, std::string> operation() {
    auto json = asked();
    // Returns an empty pair rather than reading fields out of a null value, so the caller's
    // comparison fails cleanly.
    if (json.is_null()) return {};
    return {json["operation"], json["session"]};
  }
  // The operations the manager received before now: a marker request goes through the
  // bridge's queue behind everything performed so far.
  std::vector<std::string> drained() {
    // A random session ID, so the marker cannot match the request of any real session.
    const UUID marker = UUID::random();
    test::Mailbox<bool> done;
    // The renew marker queues behind every earlier request. Waiting for its result means every
    // earlier request has reached the server before the loop reads them.
    manager->perform(CorvaneTunnelManager::Request::renew(marker),
                     [&done](CorvaneTunnelManager::Result) { done.put(true); });
    EXPECT_TRUE(done.take());
    std::vector<std::string> seen;
    for (;;) {
      auto [op, session] = operation();
      // Stops at the marker, or at an empty operation when no request arrived at all.
      if (op.empty() || session == marker.uuidString()) return seen;
      seen.push_back(op);
    }
  }
  // Lines taken before the match are discarded, so logged() calls must follow the order in which
  // the lines were logged.
  std::optional<std::string> logged(const std::string& prefix) {
    while (auto line = lines.take()) {
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  // Members are initialised in declaration order: clock comes before runtime, runtime before host
  // and manager, and server before manager, which opens the server's path.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{Runtime::Options{.clock = clock}};
  test::FakeHostSessionDelegate host{runtime};
  std::mutex scriptLock;
  std::string activateAnswer = kOffer;          // scriptLock
  std::string updateAnswer = R"({"ok":true})";  // scriptLock
  // The answer follows the operation: activate gets activateAnswer, stop always succeeds, and
  // every other operation (renew, endpoint) gets updateAnswer. Each answer ends with a newline
  // because the script holds lines without one.
  test::ScriptedTunnelManager server{[this](const std::string& line) {
    std::lock_guard guard(scriptLock);
    const auto op = nlohmann::json::parse(line)["operation"].get<std::string>();
    if (op == "activate") return Answer{{activateAnswer + "\n"}};
    if (op == "stop") return Answer{{"{\"ok\":true}\n"}};
    return Answer{{updateAnswer + "\n"}};
  }};
  std::shared_ptr<CorvaneTunnelManager> manager =
      CorvaneTunnelManager::create(runtime, server.path());
  std::shared_ptr<VPNServices> services = VPNServices::create(manager);
  test::Mailbox<std::string> lines;
  log::Sink previousSink;
  // A deque, so references held by tests survive later connects.
  std::deque<Client> clients;
};

TEST_F(SessionVPNTest, ActivationIsAnsweredWithAnOfferTheClientVerifiesUnderTheHostKey) {
  struct Case {
    const char* name;
    std::string reply;
    bool supportsAssignedAddress;
    std::string route;
    std::string clientAddress;  // the client's end of the planned tunnel
    std::string endpoint;       // where the plan sends WireGuard packets
  };
  const std::string key = R"("publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=")";
  const Case cases[] = {
      {"assigned address, public endpoint", kOffer, true, "public", "198.19.4.7",
       "203.0.113.5:51820"},
      {"no address, LAN endpoint", R"({"ok":true,)" + key + R"(,"endpoint":"192.168.1.5:51820"})",
       true, "lan", "198.19.4.2", "192.168.1.5:51820"},
      {"default address for a client that takes none",
       R"({"ok":true,)" + key +
           R"(,"endpoint":"[2001:db8::1]:51820","clientAddress":"198.19.4.2","error":""})",
       false, "public", "198.19.4.2", "[2001:db8::1]:51820"},
  };
  // Each case connects a fresh client, so the spacing between activations of one session never
  // applies across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.reply);
    auto& client = connect();
    auto activation = this->activation();
    auto request = activation.request();
    // Without supportsAssignedAddress the request sends dynamicAddress false, and the client's end
    // is the default address. A reply naming that same default address is still accepted.
    if (!c.supportsAssignedAddress) request.supportsAssignedAddress.reset();
    client.activate(request);

    auto json = this->asked();
    // On activation the host asks with an empty endpoint and with owner set to the hex of the
    // client's identity key.
    EXPECT_EQ(json, (nlohmann::json{
                        {"operation", "activate"},
                        {"session", request.session.uuidString()},
                        {"key", base64::encode(request.clientPublicKey)},
                        {"endpoint", ""},
                        {"owner", hexString(client.identity.publicKey())},
                        {"dynamicAddress", c.supportsAssignedAddress},
                    }));
    auto offer = client.next<VPNPeerOffer>(MessageType::vpnOffer);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->verifies(host.identity().publicKey()));
    EXPECT_EQ(offer->binding.expiresAt, now() + 60);
    // accept() turns the verified offer into the client's plan. The host end of the tunnel is the
    // same in every case.
    auto plan = activation.accept(*offer, now());
    EXPECT_EQ(plan.localAddress(), c.clientAddress);
    EXPECT_EQ(plan.peerAddress(), "198.19.4.1");
    EXPECT_EQ(plan.peerPublicKey(), Bytes(32, 0x07));
    EXPECT_EQ(plan.endpoint().wireGuardValue(), c.endpoint);
    // Only the case whose endpoint is on the LAN logs route=lan; the others log public.
    EXPECT_EQ(logged("CORVANE_HOST_OFFER"), "CORVANE_HOST_OFFER route=" + c.route);
  }
}

TEST_F(SessionVPNTest, FailedActivationStopsTheTunnelAndTellsTheClientTheManagerIsNotReady) {
  const std::string key = R"("publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=")";
  const std::string endpoint = R"("endpoint":"203.0.113.5:51820")";
  struct Case {
    const char* name;
    std::string reply;
    bool supportsAssignedAddress = true;
  };
  const Case cases[] = {
      {"refused", R"({"ok":false,"error":"no interface"})"},
      {"no key", R"({"ok":true,)" + endpoint + "}"},
      {"key not Base64", R"({"ok":true,"publicKey":"*",)" + endpoint + "}"},
      {"key not 32 bytes",
       R"({"ok":true,"publicKey":"BwcHBwcHBwcHBwcHBwcHBw==",)" + endpoint + "}"},
      {"unmanaged client address",
       R"({"ok":true,)" + key + "," + endpoint + R"(,"clientAddress":"198.19.5.2"})"},
      {"assigned address the client cannot take",
       R"({"ok":true,)" + key + "," + endpoint + R"(,"clientAddress":"198.19.4.7"})", false},
      {"no endpoint", R"({"ok":true,)" + key + "}"},
      {"endpoint is a host name",
       R"({"ok":true,)" + key + R"(,"endpoint":"vpn.example.com:51820"})"},
      {"endpoint unspecified", R"({"ok":true,)" + key + R"(,"endpoint":"0.0.0.0:51820"})"},
      {"reply not a record", "[]"},
  };
  // Whichever check rejects the reply, the host answers not ready, then asks the manager to stop
  // the session it just tried to activate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.reply);
    auto& client = connect();
    auto request = activation().request();
    if (!c.supportsAssignedAddress) request.supportsAssignedAddress.reset();
    client.activate(request);
    const auto session = request.session.uuidString();
    EXPECT_EQ(operation(), std::make_pair(std::string("activate"), session));
    auto status = client.next<VPNActivationStatus>(MessageType::vpnStatus);
    ASSERT_TRUE(status);
    // The status text is the same for every kind of failure.
    EXPECT_EQ(*status,
              (VPNActivationStatus{request.session, false, "電腦原生 VPN 管理服務未就緒"}));
    EXPECT_EQ(operation(), std::make_pair(std::string("stop"), session));
    EXPECT_TRUE(logged("CORVANE_HOST_ACTIVATE_FAILED "));
    // The session holds no tunnel any more: its updates are ignored and its end stops nothing.
    client.endpoint(request.session, "");
    client.roundTrip();
    client.session->disconnect();
    EXPECT_TRUE(client.ended->take());
    // An empty drain shows that neither the endpoint update nor the disconnect reached the
    // manager.
    EXPECT_EQ(drained(), std::vector<std::string>{});
  }
}

TEST_F(SessionVPNTest, ManagerThatIsNotThereMeansNotReady) {
  // Nothing listens at this path, so the bridge cannot reach a manager.
  auto absent = CorvaneTunnelManager::create(runtime, server.path() + ".absent");
  services = VPNServices::create(absent);
  auto& client = connect();
  auto request = activation().request();
  client.activate(request);
  auto status = client.next<VPNActivationStatus>(MessageType::vpnStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (VPNActivationStatus{request.session, false, VPNServices::notReadyText}));
  // An unreachable manager is logged as unavailable and gives the client the same not-ready text.
  EXPECT_EQ(logged("CORVANE_HOST_ACTIVATE_FAILED"), "CORVANE_HOST_ACTIVATE_FAILED unavailable");
  // The fixture destructor syncs only its own manager, so this bridge's queue is drained before
  // the local goes out of scope.
  absent->queue()->sync([] {});
}

// Activations of one session must be more than 5 seconds apart; the ignored one does not
// count as a request.
TEST_F(SessionVPNTest, ActivationsCloserThanFiveSecondsAreIgnored) {
  struct Case {
    double gap;
    bool secondTaken;
  };
  // The gap must be more than 5 seconds: 3 and 5 are ignored, 6 is taken.
  for (const auto& c : {Case{3, false}, Case{5, false}, Case{6, true}}) {
    SCOPED_TRACE(c.gap);
    auto& client = connect();
    auto first = activation(1).request(), second = activation(2).request(),
         third = activation(3).request();
    client.activate(first);
    // The round trip makes sure the host has handled the first activation before the clock moves,
    // so the gap is measured on the host's clock.
    client.roundTrip();
    clock->advance(c.gap);
    client.activate(second);
    client.roundTrip();
    // The third activation comes 10 seconds after the second. If the second was ignored, it is 13
    // or 15 seconds after the first, so it is taken either way.
    clock->advance(10);
    client.activate(third);  // always taken: a marker behind the second
    // If the second was ignored, the request after the first is the third.
    EXPECT_EQ(operation().second, first.session.uuidString());
    if (c.secondTaken) {
      EXPECT_EQ(operation().second, second.session.uuidString());
    }
    EXPECT_EQ(operation().second, third.session.uuidString());
  }
}

TEST_F(SessionVPNTest, ActivationsTheHostMustNotTakeAreIgnored) {
  auto& client = connect();
  auto padded = [](const VPNActivationRequest& request, std::size_t size) {
    Bytes body = NVJSON::encode(request);
    body.resize(size, ' ');  // still the same record to a decoder
    return body;
  };
  auto badChallenge = activation().request();
  // A 31-byte challenge fails the 32-byte rule.
  badChallenge.challenge.resize(31);
  auto zeroKey = activation().request();
  zeroKey.clientPublicKey = Bytes(32, 0);
  struct Case {
    const char* name;
    Bytes body;
    bool corvaneOff = false;
  };
  const Case cases[] = {
      {"Corvane switched off", NVJSON::encode(activation().request()), true},
      {"body over 4095 bytes", padded(activation().request(), 4096)},
      {"challenge not 32 bytes", NVJSON::encode(badChallenge)},
      {"all-zero WireGuard key", NVJSON::encode(zeroKey)},
      {"not a record", Bytes{'{', '}'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.corvaneOff) host.access().update(CorvaneServices{.linkEnabled = false});
    client.conn->send(MessageType::vpnActivate, c.body);
    client.roundTrip();
    host.access().update(CorvaneServices{});
    // Taken at once: the ignored message did not count as a request.
    auto marker = activation().request();
    client.activate(marker);
    // A marker taken at once shows the rejected message started no spacing window.
    EXPECT_EQ(operation().second, marker.session.uuidString());
    ASSERT_TRUE(client.next<VPNPeerOffer>(MessageType::vpnOffer));
    // Six seconds keeps the next case's marker more than 5 seconds after this one.
    clock->advance(6);
  }
  // A 4095-byte body is taken.
  client.conn->send(MessageType::vpnActivate, padded(activation(9).request(), 4095));
  EXPECT_EQ(asked()["operation"], "activate");
}

TEST_F(SessionVPNTest, LimitedSessionsGetNoTunnel) {
  auto& client = connect(/*limited=*/true);
  client.activate(activation().request());
  client.roundTrip();
  // A limited session's activation never reaches the manager.
  EXPECT_EQ(drained(), std::vector<std::string>{});
  EXPECT_TRUE(logged("CORVANE_HOST_ACTIVATE authorized=1 limited=1"));
}

TEST_F(SessionVPNTest, EndpointUpdatesRenewOrMoveTheActiveTunnelOnly) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string answer;
    std::string operation;
    bool ok;
  };
  // An empty endpoint means renew and any other endpoint means endpoint. A refusal or an answer
  // that cannot be parsed gives a failed status.
  const Case cases[] = {
      {"renew", "", R"({"ok":true})", "renew", true},
      {"new endpoint", "[2001:db8::2]:4500", R"({"ok":true})", "endpoint", true},
      {"manager refuses", "198.51.100.7:4500", R"({"ok":false,"error":"busy"})", "endpoint", false},
      {"manager answers nonsense", "", "ok", "renew", false},
  };
  auto& client = connect();
  auto request = activation().request();
  client.activate(request);
  EXPECT_EQ(asked()["operation"], "activate");
  ASSERT_TRUE(client.next<VPNPeerOffer>(MessageType::vpnOffer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Activate keeps the default offer; only the update answer changes for each case.
    script(kOffer, c.answer);
    // Another session's update first: ignored, so the manager's next request is this one's.
    client.endpoint(UUID::random(), c.endpoint);
    client.endpoint(request.session, c.endpoint);
    auto json = this->asked();
    EXPECT_EQ(json["operation"], c.operation);
    EXPECT_EQ(json["session"], request.session.uuidString());
    // The endpoint text is passed through unchanged, and is empty for a renew.
    EXPECT_EQ(json["endpoint"], c.endpoint);
    auto status = client.next<VPNActivationStatus>(MessageType::vpnStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (VPNActivationStatus{request.session, c.ok,
                                            c.ok ? "端點已交換" : "VPN 端點更新失敗"}));
  }
}

TEST_F(SessionVPNTest, TunnelOutlivesADroppedConnectionByThirtySeconds) {
  auto& client = connect();
  auto request = activation().request();
  client.activate(request);
  EXPECT_EQ(asked()["operation"], "activate");
  ASSERT_TRUE(client.next<VPNPeerOffer>(MessageType::vpnOffer));

  client.conn->close();
  EXPECT_EQ(logged("CORVANE_CONTROL_CLOSED"), "CORVANE_CONTROL_CLOSED grace_s=30");
  client.session->conn()->queue()->sync([] {});  // the close handler has armed the grace
  clock->advance(29);
  // Syncing the main queue lets any timer due by 29 seconds run before the checks.
  runtime.mainQueue()->sync([] {});
  EXPECT_EQ(client.ended->size(), 0u) << "the session ended before its tunnel's grace";
  // No stop yet: the tunnel is still within its grace.
  EXPECT_EQ(drained(), std::vector<std::string>{});
  // The thirtieth second ends the session, and the session's end sends the stop.
  clock->advance(1);
  EXPECT_TRUE(client.ended->take());
  EXPECT_EQ(operation(), std::make_pair(std::string("stop"), request.session.uuidString()));
}

// The host ending the session (a revoked client, a withdrawn path, the owner quitting) stops
// the tunnel at once, also during the grace of a dropped connection.
TEST_F(SessionVPNTest, HostEndingTheSessionStopsTheTunnelAtOnce) {
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "during the grace" : "live");
    auto& client = connect();
    auto request = activation().request();
    client.activate(request);
    EXPECT_EQ(asked()["operation"], "activate");
    ASSERT_TRUE(client.next<VPNPeerOffer>(MessageType::vpnOffer));
    if (dropped) {
      client.conn->close();
      ASSERT_TRUE(logged("CORVANE_CONTROL_CLOSED"));
      // Waits until the close handler has armed the grace, as in the grace test, before the host
      // disconnects.
      client.session->conn()->queue()->sync([] {});
    }
    client.session->disconnect();
    EXPECT_EQ(operation(), std::make_pair(std::string("stop"), request.session.uuidString()));
    // Lets the armed grace run out, so the drain checks it did not send a second stop.
    if (dropped) clock->advance(VPNServices::controlClosedGrace);
    EXPECT_TRUE(client.ended->take());
    EXPECT_EQ(drained(), std::vector<std::string>{}) << "stopped twice";
  }
}

}  // namespace
}  // namespace ombrel
