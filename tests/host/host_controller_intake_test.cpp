/*
 * Drives a HostController built by ControllerFixture through its intake rules: per-address
 * connection rates and caps on real loopback sockets, handshake and pairing deadlines, the Corvane
 * switch for relayed, public and ICE paths, the screen lock when assistance sessions end, the
 * privacy screen and the owner's pairing answers. Sessions come from the fixture's fake factory or
 * from makeSession and enter through accept() on the main queue, reached with onMain. Time moves
 * only when a test calls clock->advance, and the tests read due deadlines right after it, stepping
 * just below and just past each one. waitFor polls main-queue state for effects that arrive from
 * other threads.
 */
#include <future>

#include <gtest/gtest.h>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "host/controller_fixture.h"

namespace ombrel {
namespace {

using test::ControllerFixture;
using test::FakeLiveSession;

class HostControllerIntakeTest : public ControllerFixture {};

TEST_F(HostControllerIntakeTest, TwentyFirstConnectionInSixtySecondsIsRefused) {
  factory->endAtOnce = true;  // sessions end at once, so only the rate limit applies
  startController();
  ASSERT_TRUE(waitForListener());
  // Each connection ends before the next starts, so only the rate applies, and all twenty come at
  // one manual instant because the clock is not advanced.
  for (int i = 1; i <= 20; ++i) {
    auto client = connectClient();
    ASSERT_TRUE(closedByHost(client)) << i;  // the fake session ended it
    // Waiting for an empty session list keeps the next connect from counting as simultaneous with
    // this one.
    ASSERT_TRUE(waitFor([&] { return controller->sessions().empty(); }));
  }
  EXPECT_EQ(factory->count(), 20u);
  // The twenty-first inside the window is closed without a session ever being made, so the count
  // stays at 20.
  auto refused = connectClient();
  EXPECT_TRUE(closedByHost(refused));
  EXPECT_EQ(factory->count(), 20u);
  // Sixty seconds after the oldest, the address has room again.
  clock->advance(60.0);
  // At 60 s all twenty recorded connections leave the window together, so one more is admitted and
  // made: 21.
  auto again = connectClient();
  EXPECT_TRUE(closedByHost(again));
  EXPECT_EQ(factory->count(), 21u);
}

TEST_F(HostControllerIntakeTest, NinthSimultaneousSessionFromOneAddressIsRefused) {
  startController();
  ASSERT_TRUE(waitForListener());
  std::vector<asio::ip::tcp::socket> clients;
  // Each waitFor confirms session i is admitted before the next opens, so the ninth meets exactly
  // eight live ones.
  for (int i = 1; i <= 8; ++i) {
    clients.push_back(connectClient());
    ASSERT_TRUE(waitFor([&] { return controller->sessions().size() == std::size_t(i); }));
  }
  auto ninth = connectClient();
  EXPECT_TRUE(closedByHost(ninth));
  EXPECT_EQ(factory->count(), 8u);
  for (const auto& session : factory->made()) EXPECT_EQ(session->remoteIP(), "127.0.0.1");
  // One ends: the next is admitted again.
  factory->made().front()->disconnect();
  ASSERT_TRUE(waitFor([&] { return controller->sessions().size() == 7; }));
  // `tenth` stays in scope, so its socket stays open while waitFor sees the eighth session again.
  auto tenth = connectClient();
  EXPECT_TRUE(waitFor([&] { return controller->sessions().size() == 8; }));
}

TEST_F(HostControllerIntakeTest, HandshakeAndPairRequestDeadlines) {
  startController();
  auto silent = makeSession("192.168.1.30");      // never finishes the handshake
  auto idle = makeSession("192.168.1.31");        // finishes it, then neither paired nor asks
  auto asking = makeSession("192.168.1.32");      // asks to pair
  auto authorized = makeSession("192.168.1.33");  // a trusted client
  idle->setPeerKey(Bytes(32, 1));
  asking->setPeerKey(Bytes(32, 2));
  asking->asked = true;
  authorized->setPeerKey(Bytes(32, 3));
  authorized->isAuthorized = true;
  onMain([&] {
    for (auto& s : {silent, idle, asking, authorized}) controller->accept(s);
  });
  // Cumulative manual time is 9.9, 10.1, 59.9 and 60.1 s. The silent session is cut between 9.9
  // and 10.1 s, and the idle one, which finished its handshake, between 59.9 and 60.1 s.
  clock->advance(9.9);
  EXPECT_EQ(silent->disconnects(), 0);
  clock->advance(0.2);
  EXPECT_EQ(silent->disconnects(), 1);
  EXPECT_EQ(idle->disconnects(), 0);
  clock->advance(49.8);
  EXPECT_EQ(idle->disconnects(), 0);
  clock->advance(0.2);
  EXPECT_EQ(idle->disconnects(), 1);
  // A pairing request and an authorized session outlast both deadlines, leaving two sessions.
  EXPECT_EQ(asking->disconnects(), 0);
  EXPECT_EQ(authorized->disconnects(), 0);
  EXPECT_TRUE(waitFor([&] { return controller->sessions().size() == 2; }));
}

TEST_F(HostControllerIntakeTest, GateRefusesRelayedSessionsWithoutCorvane) {
  startController();
  // Set before any accept, so all three sessions meet the gate.
  onMain([&] { controller->setCorvaneEnabled(false); });
  // An empty remote IP is how the relayed session appears here; a public address and a private
  // 10.x one make up the three.
  auto relayed = makeSession("");
  auto internet = makeSession("203.0.113.5");
  auto lan = makeSession("10.1.2.3");
  onMain([&] {
    controller->accept(relayed);
    controller->accept(internet);
    controller->accept(lan);
  });
  // Refused sessions are disconnected once and never started; only the LAN session is admitted and
  // listed.
  EXPECT_EQ(relayed->disconnects(), 1);
  EXPECT_FALSE(relayed->started());
  EXPECT_EQ(internet->disconnects(), 1);
  EXPECT_TRUE(lan->started());
  EXPECT_EQ(onMain([&] { return controller->sessions().size(); }), 1u);
}

TEST_F(HostControllerIntakeTest, RelayedConnectionsNeedBothSwitchesAndRoom) {
  startController();
  ASSERT_TRUE(waitForListener());
  const auto port = onMain([&] { return controller->listenerPort(); });
  // This socket connects to the controller's own listener, so each call also makes a session on
  // the listener's side, besides the one handed over by the relay.
  auto relayedSocket = [&] {
    // A connected socket on the runtime's io_context stands in for the relay's data connection.
    asio::ip::tcp::socket socket(runtime->context());
    socket.connect({asio::ip::address_v4::loopback(), port});
    return socket;
  };
  relay->onIncoming(relayedSocket(), toBytes("RELAY abc\n"));
  // The order of the listener's and the relay's sessions is not relied on, so the preamble is
  // searched for among all of them.
  ASSERT_TRUE(waitFor([&] { return factory->count() == 2; }));  // the listener's, then ours
  auto preambles = factory->preambles();
  EXPECT_TRUE(std::any_of(preambles.begin(), preambles.end(),
                          [](const auto& p) { return p && *p == toBytes("RELAY abc\n"); }));

  // With Corvane off, the relay's hand-over makes no session; only the listener's side of the
  // socket is made, giving 3.
  onMain([&] { controller->setCorvaneEnabled(false); });
  relay->onIncoming(relayedSocket(), toBytes("RELAY def\n"));
  ASSERT_TRUE(waitFor([&] { return factory->count() == 3; }));  // the listener's side only
  // The empty main-queue task flushes the hand-over, so a late relayed session would already be
  // counted.
  onMain([] {});  // the relay's hand-over has been handled too
  EXPECT_EQ(factory->count(), 3u);
  for (const auto& p : factory->preambles()) {
    EXPECT_FALSE(p && *p == toBytes("RELAY def\n"));
  }
}

TEST_F(HostControllerIntakeTest, IceIntakeNeedsGateAndTrustedKey) {
  startController();
  const Bytes trusted(32, 9);
  const Bytes stranger(32, 8);
  onMain([&] { controller->trust(trusted, "Phone", std::nullopt); });
  const auto token = onMain([&] { return controller->access().token(); });
  // An untrusted key is closed despite a valid token; the trusted key becomes a session whose
  // remote IP is the literal "ICE".
  onMain([&] { controller->acceptICE(nullptr, stranger, token); });
  EXPECT_EQ(factory->closed(), 1);
  onMain([&] { controller->acceptICE(nullptr, trusted, token); });
  EXPECT_EQ(factory->closed(), 1);
  ASSERT_EQ(factory->count(), 1u);
  EXPECT_EQ(factory->made().front()->remoteIP(), "ICE");
  // A token from before the Corvane switch moved no longer covers the path.
  onMain([&] {
    // Turning the switch off and on makes the earlier token stale, so the trusted key is closed
    // this time and closed() reaches 2.
    controller->setCorvaneEnabled(false);
    controller->setCorvaneEnabled(true);
    controller->acceptICE(nullptr, trusted, token);
  });
  EXPECT_EQ(factory->closed(), 2);
}

// End of an assistance session: lock the screen unless the same device still legitimately
// holds the computer.
struct LockCase {
  const char* name;
  bool authorized;
  bool limited;
  // How the shared key is trusted before the sessions are accepted: a 600-second grant,
  // permanently, or not at all.
  enum Trust { limitedGrant, permanent, untrusted } trust;
  // Whether the second session with the same key is authorized.
  bool anotherLive;
  // Whether exactly one screen lock is expected.
  bool locks;
};

class HostControllerLockTest : public ControllerFixture,
                               public ::testing::WithParamInterface<LockCase> {};

TEST_P(HostControllerLockTest, EndOfSessionLocksPerRules) {
  const LockCase c = GetParam();
  startController();
  // Both sessions present this key from different addresses, so only the device identity links
  // them.
  const Bytes key(32, 5);
  if (c.trust == LockCase::limitedGrant) onMain([&] { controller->trust(key, "Helper", 600); });
  if (c.trust == LockCase::permanent) onMain([&] { controller->trust(key, "Helper", {}); });
  auto ending = makeSession("192.168.1.40");
  ending->setPeerKey(key);
  ending->isAuthorized = c.authorized;
  ending->isLimited = c.limited;
  auto other = makeSession("192.168.1.41");
  other->setPeerKey(key);
  other->isAuthorized = c.anotherLive;
  onMain([&] {
    controller->accept(ending);
    controller->accept(other);
  });
  // Only `ending` disconnects; the other session stays accepted.
  ending->disconnect();
  ASSERT_TRUE(waitFor([&] { return controller->sessions().size() == 1; }));
  // The lock runs off the main queue.
  if (c.locks) {
    EXPECT_TRUE(waitFor([&] { return screenLock->lockCount() == 1; }));
  }
  EXPECT_EQ(screenLock->lockCount(), c.locks ? 1 : 0);
}

// Locking can wait for seconds on D-Bus time-outs; the controller (and the window it drives)
// must go on meanwhile.
TEST_F(HostControllerIntakeTest, ASlowScreenLockDoesNotHoldTheMainQueue) {
  // A screen lock that signals when entered and then blocks until the test releases it, keeping a
  // lock in progress while the main queue is probed.
  struct HeldLock : FakeScreenLock {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScreenLockMethod lock() override {
      entered.set_value();
      released.wait();
      return FakeScreenLock::lock();
    }
  };
  auto held = std::make_shared<HeldLock>();
  // Replaced before startController(), since the dependencies take the fixture's pointer when the
  // controller is built.
  screenLock = held;
  startController();
  const Bytes key(32, 7);
  onMain([&] { controller->trust(key, "Helper", 600); });
  auto ending = makeSession("192.168.1.40");
  ending->setPeerKey(key);
  ending->isAuthorized = true;
  ending->isLimited = true;
  onMain([&] { controller->accept(ending); });
  ending->disconnect();
  ASSERT_EQ(held->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  // An empty main-queue task run from another thread; if the queue were blocked on the lock, it
  // could not finish within 5 s.
  auto probe = std::async(std::launch::async, [&] { onMain([] {}); });
  const bool mainRan = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before waiting on the probe, so the test ends even if the main queue was held.
  held->release.set_value();
  probe.wait();
  EXPECT_TRUE(mainRan) << "the main queue waited for the screen lock";
  EXPECT_TRUE(waitFor([&] { return held->lockCount() == 1; }));
}

// A lapsed grant (untrusted) locks even with the same device live; ordinary trusted and
// unauthorized sessions do not lock.
INSTANTIATE_TEST_SUITE_P(
    Rules, HostControllerLockTest,
    ::testing::Values(LockCase{"grantAlone", true, true, LockCase::limitedGrant, false, true},
                      LockCase{"grantWithSameDeviceLive", true, true, LockCase::limitedGrant, true,
                               false},
                      LockCase{"grantMadePermanent", true, true, LockCase::permanent, false, false},
                      LockCase{"grantExpired", true, true, LockCase::untrusted, true, true},
                      LockCase{"ordinaryTrusted", true, false, LockCase::permanent, false, false},
                      LockCase{"unauthorized", false, false, LockCase::untrusted, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostControllerIntakeTest, ShutdownDuringAssistanceLocksBeforeItReturnsAndOnlyOnce) {
  // Two sessions of one device still give one lock, and a permanent trust gives none.
  struct Case {
    const char* name;
    std::optional<double> grant;  // none: permanent
    int sessions;                 // of the same device, all authorized and limited
    int locks;
  } cases[] = {
      {"assisting", 600.0, 1, 1}, {"twoSessions", 600.0, 2, 1}, {"madePermanent", {}, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // screenLock's count carries over between rounds, hence the difference from `before`;
    // resetting the controller at the end leaves the fixture's destructor nothing to shut down.
    startController();
    const Bytes key(32, 6);
    onMain([&] { controller->trust(key, "Helper", c.grant); });
    std::vector<std::shared_ptr<FakeLiveSession>> live;
    for (int i = 0; i < c.sessions; ++i) {
      live.push_back(makeSession("192.168.1.4" + std::to_string(i)));
      live.back()->setPeerKey(key);
      live.back()->isAuthorized = true;
      live.back()->isLimited = true;
    }
    onMain([&] {
      for (auto& session : live) controller->accept(session);
    });
    const int before = screenLock->lockCount();
    controller->shutdown();
    // The process may end right after shutdown returns: the lock cannot wait for the sessions.
    EXPECT_EQ(screenLock->lockCount() - before, c.locks);
    onMain([] {});  // the sessions' own ends have run
    // Checked again after the sessions' own endings ran, so none of them added a second lock.
    EXPECT_EQ(screenLock->lockCount() - before, c.locks);
    controller.reset();
  }
}

TEST_F(HostControllerIntakeTest, EndingTheLastPrivacySessionTurnsThePrivacyScreenOff) {
  startController();
  auto first = makeSession("192.168.1.50");
  auto second = makeSession("192.168.1.51");
  first->privacy = true;
  second->privacy = true;
  onMain([&] {
    controller->accept(first);
    controller->accept(second);
    // Privacy is recomputed explicitly once both privacy sessions are accepted.
    controller->recomputePrivacy();
    EXPECT_TRUE(controller->privacyActive());
  });
  first->disconnect();
  ASSERT_TRUE(waitFor([&] { return controller->sessions().size() == 1; }));
  // With one privacy session left, privacy stays active.
  EXPECT_TRUE(onMain([&] { return controller->privacyActive(); }));
  second->disconnect();
  ASSERT_TRUE(waitFor([&] { return controller->sessions().empty(); }));
  onMain([&] {
    EXPECT_FALSE(controller->privacyActive());
    // privacyCalls is appended on the main queue, so it is read there, and the last call must be
    // off.
    ASSERT_FALSE(privacyCalls.empty());
    EXPECT_FALSE(privacyCalls.back());
  });
}

TEST_F(HostControllerIntakeTest, OwnersAnswerGrantsTwoHoursUnlessOwnDevice) {
  startController();
  // Counts onNeedsAttention calls: one per approval request, three in all.
  int attention = 0;
  onMain([&] { controller->onNeedsAttention = [&] { ++attention; }; });
  // No asked length, not the owner's device: 7,200 s, two hours. The owner's own device gets no
  // grant. An asked 300 s is granted as asked.
  struct Case {
    bool ownDevice;
    std::optional<double> asked;
    std::optional<double> granted;
  } cases[] = {
      {false, std::nullopt, 7200.0},
      {true, std::nullopt, std::nullopt},
      {false, 300.0, 300.0},
  };
  for (const auto& c : cases) {
    // Each round's session is answered before the next request, so only one pairing is pending at
    // a time.
    auto session = makeSession("192.168.1.60");
    session->setGrantSeconds(c.asked);
    onMain([&] {
      controller->accept(session);
      controller->requestApproval(std::static_pointer_cast<LiveSession>(session), "123456");
      ASSERT_EQ(controller->pendingPairings().size(), 1u);
      EXPECT_EQ(controller->pendingPairings()[0].code, "123456");
      // While a pairing is pending, pairingConflict reports pairingBusy.
      auto conflict = controller->pairingConflict();
      ASSERT_TRUE(conflict);
      EXPECT_EQ(conflict->code, HostErrorCode::pairingBusy);
      controller->answer(session, true, c.ownDevice);
      EXPECT_TRUE(controller->pendingPairings().empty());
    });
    EXPECT_EQ(session->grantSeconds(), c.granted);
    // Each session receives exactly one approval, whatever its grant.
    EXPECT_EQ(session->answers(), std::vector<bool>{true});
  }
  EXPECT_EQ(attention, 3);
}

TEST_F(HostControllerIntakeTest, UnansweredPairingIsDeniedAfterTwoMinutesAndStaysDenied) {
  startController();
  auto session = makeSession("192.168.1.70");
  session->setPeerKey(Bytes(32, 4));
  session->asked = true;
  onMain([&] {
    controller->accept(session);
    controller->requestApproval(std::static_pointer_cast<LiveSession>(session), "654321");
  });
  // Just under 120 s nothing is answered; at 120.1 s the controller denies once.
  clock->advance(119.9);
  EXPECT_TRUE(session->answers().empty());
  clock->advance(0.2);
  EXPECT_EQ(session->answers(), std::vector<bool>{false});
  // A card the owner answers afterwards must not approve the refused session.
  onMain([&] { controller->answer(session, true, false); });
  EXPECT_EQ(session->answers(), std::vector<bool>{false});
  // The denied session was given no grant.
  EXPECT_FALSE(session->grantSeconds());
}

TEST_F(HostControllerIntakeTest, PairingBackoffAllowsThreePromptsPerTwoMinutes) {
  startController();
  // Three prompts pass and the fourth is held back; at 120.5 s the earlier ones have left the
  // window.
  EXPECT_FALSE(controller->pairingBackoff());
  EXPECT_FALSE(controller->pairingBackoff());
  EXPECT_FALSE(controller->pairingBackoff());
  EXPECT_TRUE(controller->pairingBackoff());
  clock->advance(120.5);
  EXPECT_FALSE(controller->pairingBackoff());
}

TEST_F(HostControllerIntakeTest, AssistanceSessionBlocksNewPairings) {
  startController();
  auto helper = makeSession("192.168.1.80");
  helper->isAuthorized = true;
  helper->isLimited = true;
  onMain([&] {
    EXPECT_FALSE(controller->pairingConflict());
    // An authorized, limited session counts as assistance: once it is accepted, new pairings meet
    // supportActive with this message.
    controller->accept(helper);
    auto conflict = controller->pairingConflict();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->code, HostErrorCode::supportActive);
    EXPECT_EQ(conflict->message, "有遠端協助正在進行，請先結束後再配對新裝置");
  });
}

TEST_F(HostControllerIntakeTest, RevokingADeviceEndsItsSessions) {
  startController();
  const Bytes key(32, 6);
  onMain([&] { controller->trust(key, "Tablet", std::nullopt); });
  auto session = makeSession("192.168.1.90");
  session->setPeerKey(key);
  session->isAuthorized = true;
  auto bystander = makeSession("192.168.1.91");
  bystander->setPeerKey(Bytes(32, 1));
  onMain([&] {
    controller->accept(session);
    controller->accept(bystander);
    // Only one key is trusted here, so front() is Tablet; revoking it disconnects that session
    // once and leaves the session with another key alone.
    controller->revoke(controller->trustedClients().front());
  });
  EXPECT_EQ(session->disconnects(), 1);
  EXPECT_EQ(bystander->disconnects(), 0);
}

}  // namespace
}  // namespace ombrel
