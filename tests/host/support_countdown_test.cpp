// The assistance countdown: its wording, its actions with the owner-only rule, and a grant that
// runs out under a real session on loopback (ManualClock), end to end through the controller.

#include "Ombrel_Remote_Host/controller/support_countdown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OmbrelKit/messages.h"
#include "OmbrelKit/nv_connection.h"
#include "OmbrelKit/tcp_transport.h"
#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/controller/host_session_factory.h"
#include "host/controller_fixture.h"

namespace ombrel {
namespace {

using test::ControllerFixture;
using test::FakeLiveSession;
using Action = SupportCountdown::Action;
using Refusal = OwnerInputGuard::Refusal;

// Exact multiples of 3600 render in hours (7200 gives 2, 90000 gives 25). Other spans render in
// whole minutes, truncated: 5400 gives 90 and 359.9 gives 5. Zero, NaN and 1e300 all give the
// zero-hours text.
TEST(SupportCountdownTextTest, DurationWording) {
  const std::pair<double, const char*> cases[] = {
      {7200, "2 小時"},         {5400, "90 分鐘"}, {300, "5 分鐘"},        {86400, "24 小時"},
      {359.9, "5 分鐘"},        {3599, "59 分鐘"}, {60 * 1500, "25 小時"}, {0, "0 小時"},
      {std::nan(""), "0 小時"}, {1e300, "0 小時"},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(SupportCountdown::duration(seconds), expected) << seconds;
  }
}

// left(end, now) formats end minus now: h:mm:ss from one hour up, m:ss below. Fractions are
// truncated (7.99 gives 0:07); negative, sub-second and infinite spans give 0:00.
TEST(SupportCountdownTextTest, LeftTruncatesAndNeverGoesNegative) {
  const std::pair<double, const char*> cases[] = {
      {3725, "1:02:05"}, {3599, "59:59"},
      {7, "0:07"},       {7.99, "0:07"},
      {3600, "1:00:00"}, {0, "0:00"},
      {-5, "0:00"},      {86400, "24:00:00"},
      {0.5, "0:00"},     {std::numeric_limits<double>::infinity(), "0:00"},
  };
  for (const auto& [span, expected] : cases) {
    EXPECT_EQ(SupportCountdown::left(1000 + span, 1000), expected) << span;
  }
}

TEST(SupportCountdownTextTest, HeadlineNamesTheSoonestGrant) {
  const TrustedClient soon{.publicKey = Bytes(32, 1), .name = "Anna", .expiresAt = 1600};
  const TrustedClient later{.publicKey = Bytes(32, 2), .name = "Ben", .expiresAt = 4000};
  // With no grants the countdown is hidden and has no headline.
  EXPECT_FALSE(SupportCountdown::describe({}, 1000).visible);
  EXPECT_TRUE(SupportCountdown::describe({}, 1000).headline.empty());

  auto one = SupportCountdown::describe({soon}, 1000);
  EXPECT_TRUE(one.visible);
  EXPECT_EQ(one.headline, "「Anna」可以遠端操作這台電腦");
  // The soonest grant ends at 1600; at 1000 that leaves 600 seconds, shown as 10:00.
  EXPECT_EQ(one.remaining, "10:00");
  EXPECT_EQ(one.timeLine, "剩餘 10:00，時間到自動斷線並收回權限");

  auto two = SupportCountdown::describe({soon, later}, 1000);
  // With two grants the headline counts the devices but still names the grant that ends soonest,
  // and the time line follows that grant.
  EXPECT_EQ(two.headline, "「Anna」等 2 台裝置可以遠端操作這台電腦");
  EXPECT_EQ(two.timeLine, "剩餘 10:00，時間到自動斷線並收回權限");
}

// The panel's and the terminal's actions on a controller with a running grant.
class SupportCountdownTest : public ControllerFixture {
 protected:
  // In reference-date seconds, the unit the test compares stored expiresAt values against.
  double wallNow() const { return ReferenceDate::fromUnix(clock->wallSeconds()); }
};

TEST_F(SupportCountdownTest, OwnerOnlyActionsNeedTheGuardsConsentEndingDoesNot) {
  startController();
  struct Case {
    const char* label;
    Action action;
    std::optional<Refusal> refusal;
    bool performed;
    std::optional<double> expiresIn;  // of Anna's grant afterwards; none: permanent
    bool trusted;
  } cases[] = {
      {"extend refused", Action::extend, Refusal::remoteInputRecent, false, 600.0, true},
      {"extend", Action::extend, std::nullopt, true, 2400.0, true},
      {"permanent refused", Action::makePermanent, Refusal::remoteClick, false, 600.0, true},
      {"permanent", Action::makePermanent, std::nullopt, true, std::nullopt, true},
      {"end from remote input", Action::end, Refusal::remoteTypingInLine, true, std::nullopt,
       false},
      {"end", Action::end, std::nullopt, true, std::nullopt, false},
  };
  const Bytes anna(32, 1), ben(32, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onMain([&] {
      controller->trust(anna, "Anna", 600);
      controller->trust(ben, "Ben", 900);
      // Built after the grants exist, so it sees both of them.
      SupportCountdown countdown(*controller);
      ASSERT_TRUE(countdown.visible());
      EXPECT_EQ(countdown.view().headline, "「Anna」等 2 台裝置可以遠端操作這台電腦");
      EXPECT_EQ(countdown.perform(c.action, c.refusal), c.performed);
      EXPECT_EQ(controller->isTrusted(anna), c.trusted);
      const auto& list = controller->trustedClients();
      // Three outcomes: nullopt when there is no entry, an empty inner value for a permanent
      // grant, and otherwise the seconds left, rounded.
      auto expiresIn = [&](const Bytes& key) -> std::optional<std::optional<double>> {
        auto entry = std::find_if(list.begin(), list.end(),
                                  [&](const TrustedClient& t) { return t.publicKey == key; });
        if (entry == list.end()) return std::nullopt;
        if (!entry->expiresAt) return std::optional<double>();
        return std::round(*entry->expiresAt - wallNow());
      };
      using Expiry = std::optional<std::optional<double>>;  // none: no entry
      // Ending withdraws every grant and hides the countdown.
      if (!c.trusted) {
        EXPECT_FALSE(expiresIn(anna));
        EXPECT_FALSE(expiresIn(ben));
        EXPECT_FALSE(countdown.visible());
        return;
      }
      EXPECT_EQ(expiresIn(anna), Expiry(c.expiresIn));
      // Every grant moves together, not only the first.
      const auto benIn = c.expiresIn ? std::optional<double>(*c.expiresIn + 300) : std::nullopt;
      EXPECT_EQ(expiresIn(ben), Expiry(benIn));
    });
  }
}

TEST_F(SupportCountdownTest, GrantsThatJustRanOutCannotBeExtendedOrKept) {
  startController();
  const Bytes key(32, 3);
  // A 10-second grant, so advancing by 10 reaches its end.
  onMain([&] { controller->trust(key, "Helper", 10); });
  // Past its end but before the one-second timer withdrew it.
  clock->advance(10.0);
  onMain([&] {
    SupportCountdown countdown(*controller);
    // Already hidden at its end, before the timer runs.
    EXPECT_FALSE(countdown.visible());
    // Neither action may revive the expired grant: after the next second it is withdrawn all the
    // same.
    countdown.perform(Action::extend, std::nullopt);
    countdown.perform(Action::makePermanent, std::nullopt);
  });
  clock->advance(1.0);
  EXPECT_FALSE(controller->isTrusted(key));
}

// A limited session over a real connection: the client proves a key with a running grant.
class SupportSessionTest : public SupportCountdownTest {
 protected:
  // A real session factory, so the controller serves real sessions on its listener.
  SupportSessionTest() { sessionFactory = std::make_shared<HostSessionFactory>(*runtime); }
  ~SupportSessionTest() override {
    if (conn) conn->close();
  }

  // Connects as `identity` and exchanges the hellos; the host's hello.
  std::optional<HostHello> connectAs(const DeviceIdentity& identity) {
    // The listener port is read on the main queue.
    const std::uint16_t port = onMain([&] { return controller->listenerPort(); });
    conn = NVConnection::create(TCPTransport::connect("127.0.0.1", port),
                                NVConnection::Role::client, identity, std::nullopt, *runtime);
    auto ready = std::make_shared<test::Mailbox<bool>>();
    // The handlers capture the shared mailboxes by value, so they stay alive as long as the
    // connection holds the handlers.
    conn->onMessage = [box = hellos](MessageType type, Bytes body) {
      if (type == MessageType::hostHello) box->put(std::move(body));
    };
    conn->onClose = [box = closed](auto) { box->put(true); };
    conn->onReady = [ready] { ready->put(true); };
    conn->start();
    // The hello is sent only after the connection reports ready; if ready never arrives, there is
    // no hello.
    if (!ready->take()) return std::nullopt;
    conn->sendJSON(MessageType::clientHello,
                   ClientHello{.deviceName = "Helper", .model = "Laptop", .protocolVersion = 2});
    auto body = hellos->take();
    if (!body) return std::nullopt;
    // nullopt when the body does not decode as a host hello.
    return NVJSON::tryDecode<HostHello>(*body);
  }

  std::string timeLine() {
    return onMain([&] { return SupportCountdown(*controller).view().timeLine; });
  }

  std::shared_ptr<NVConnection> conn;
  std::shared_ptr<test::Mailbox<Bytes>> hellos = std::make_shared<test::Mailbox<Bytes>>();
  std::shared_ptr<test::Mailbox<bool>> closed = std::make_shared<test::Mailbox<bool>>();
};

TEST_F(SupportSessionTest, ExpiryClosesTheSessionWithdrawsTrustAndLocks) {
  startController();
  ASSERT_TRUE(waitForListener());
  const DeviceIdentity helper(Bytes(32, 0x42));
  onMain([&] { controller->trust(helper.publicKey(), "Helper", 300); });

  auto hello = connectAs(helper);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->authorized);
  // A limited session is never offered these capabilities.
  for (const char* withheld : {"virtualDisplay", "privacy", "corvane-ice-v1"}) {
    EXPECT_EQ(std::count(hello->capabilities.begin(), hello->capabilities.end(), withheld), 0)
        << withheld;
  }
  ASSERT_TRUE(waitFor([&] {
    const auto& live = controller->sessions();
    return live.size() == 1 && live[0]->authorized() && live[0]->limited();
  }));
  EXPECT_EQ(timeLine(), "剩餘 5:00，時間到自動斷線並收回權限");
  // 300 minus 1.5 leaves 298.5, truncated to 4:58.
  clock->advance(1.5);
  EXPECT_EQ(timeLine(), "剩餘 4:58，時間到自動斷線並收回權限");
  // 240 seconds have passed in all, leaving 60, shown as 1:00.
  clock->advance(238.5);
  EXPECT_EQ(timeLine(), "剩餘 1:00，時間到自動斷線並收回權限");
  // A zero timeout only polls: the connection must still be open.
  EXPECT_FALSE(closed->take(std::chrono::milliseconds(0)));
  EXPECT_EQ(screenLock->lockCount(), 0);

  // The grant's 300 seconds are reached: the session closes, trust is withdrawn and the screen is
  // locked once.
  clock->advance(60.0);
  EXPECT_TRUE(closed->take()) << "the session outlived its grant";
  ASSERT_TRUE(waitFor([&] { return controller->sessions().empty(); }));
  EXPECT_FALSE(controller->isTrusted(helper.publicKey()));
  EXPECT_TRUE(waitFor([&] { return screenLock->lockCount() == 1; }));
  EXPECT_EQ(screenLock->lockCount(), 1);
  onMain([&] {
    EXPECT_FALSE(SupportCountdown(*controller).visible());
    EXPECT_TRUE(controller->trustedClients().empty());
    ASSERT_TRUE(controller->lastEvent());
    EXPECT_EQ(*controller->lastEvent(), "已收回「Helper」的遠端操作權限");
  });

  // The same device again: no longer trusted.
  auto again = connectAs(helper);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->authorized);
}

TEST_F(SupportSessionTest, AfterPermanentTrustTheLiveSessionKeepsItsLimitsAndLeavesUnlocked) {
  startController();
  ASSERT_TRUE(waitForListener());
  const DeviceIdentity helper(Bytes(32, 0x43));
  onMain([&] { controller->trust(helper.publicKey(), "Helper", 300); });
  ASSERT_TRUE(connectAs(helper));
  ASSERT_TRUE(waitFor([&] { return controller->sessions().size() == 1; }));
  onMain([&] {
    EXPECT_TRUE(SupportCountdown(*controller).perform(Action::makePermanent, std::nullopt));
    EXPECT_FALSE(SupportCountdown(*controller).visible());
    // Still assisting: the session keeps its limits, so new pairings stay refused.
    EXPECT_TRUE(controller->sessions()[0]->limited());
    auto conflict = controller->pairingConflict();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->code, HostErrorCode::supportActive);
  });
  // 400 seconds is well past the original 300-second grant, yet the permanent session stays open.
  clock->advance(400.0);
  EXPECT_FALSE(closed->take(std::chrono::milliseconds(0)));
  conn->close();
  ASSERT_TRUE(waitFor([&] { return controller->sessions().empty(); }));
  // Closing after the grant became permanent does not lock the screen, and trust remains.
  EXPECT_EQ(screenLock->lockCount(), 0);
  EXPECT_TRUE(controller->isTrusted(helper.publicKey()));
}

}  // namespace
}  // namespace ombrel
