// The pairing cards on a controller with fake sessions: arming, the owner-only Allow, Deny from
// anyone, the own-device tick and the assistance wording, and the cards following the
// controller's pending pairings.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "Ombrel_Remote_Host/ui/pairing_card.h"
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"
#include "ui/cards_fixture.h"

namespace ombrel::test {
namespace {

// Puts a PairingCardList on screen over the fixture's controller and checks how its cards answer
// the pending pairings created with requestPairing. Allow waits for an arming delay measured on
// the test's own armingClock, which the list reads only when updateArming is called, and also
// needs the ClickGuard to take the click as the owner's; Deny needs neither. Each card is tied to
// a session id, and the answers and grant lengths are read back from the fake sessions.
class PairingCardsTest : public CardsTest {
 protected:
  PairingCardsTest() { list.show(); }

  void arm() {
    // Moves the clock by exactly the delay and lets the list re-check its cards, so a card
    // requested just before becomes armed.
    armingClock.advance(PairingCard::armingDelay);
    list.updateArming();
  }
  void click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
  }
  PairingCard* onlyCard() {
    // pump first so a pairing just posted to the main queue has its card; null unless exactly one
    // card is shown.
    pump();
    auto cards = list.cards();
    return cards.size() == 1 ? cards.front() : nullptr;
  }

  ManualClock armingClock;
  PairingCardList list{*controller, guard, armingClock};
};

TEST_F(PairingCardsTest, AllowNeedsTheArmingDelayAndTheOwnersClickDenyIsTakenFromAnyone) {
  auto first = requestPairing("123 456");
  PairingCard* card = onlyCard();
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->allowButton()->isEnabled());
  EXPECT_TRUE(card->armingLabel()->isVisible());
  EXPECT_EQ(card->armingLabel()->text(), QString::fromUtf8("請先核對數字…"));
  // Neither a click nor the signal itself answers before the 3 seconds are up.
  click(card->allowButton());
  emit card->allowClicked();
  // 0.01 s short of the delay is still unarmed; the next 0.01 s crosses it.
  armingClock.advance(PairingCard::armingDelay - 0.01);
  list.updateArming();
  emit card->allowClicked();
  pump();
  EXPECT_TRUE(first->answers().empty());
  EXPECT_FALSE(card->allowButton()->isEnabled());

  armingClock.advance(0.01);
  list.updateArming();
  EXPECT_TRUE(card->allowButton()->isEnabled());
  EXPECT_FALSE(card->armingLabel()->isVisible());
  // A click while remote input goes on is not the owner's: nothing changes, the card says why.
  remoteInput();
  // Armed, but remote input just happened: the guard refuses, records the text
  // OwnerInputGuard::text gives, and the card stays.
  click(card->allowButton());
  EXPECT_TRUE(first->answers().empty());
  EXPECT_EQ(guard.lastRefusal(),
            QString::fromUtf8(OwnerInputGuard::text(OwnerInputGuard::Refusal::remoteInputRecent)));
  EXPECT_EQ(onlyCard(), card);
  remoteInputStops();
  // After the quiet period the same click answers true, clears the refusal and removes the card.
  click(card->allowButton());
  EXPECT_EQ(first->answers(), std::vector<bool>{true});
  EXPECT_TRUE(guard.lastRefusal().isEmpty());
  EXPECT_TRUE(list.cards().empty());

  // Deny before arming and during remote input: honoured.
  auto second = requestPairing("654 321");
  card = onlyCard();
  ASSERT_TRUE(card);
  // Deny is taken at once, unarmed and during remote input, and leaves no grant length on the
  // session.
  remoteInput();
  click(card->denyButton());
  EXPECT_EQ(second->answers(), std::vector<bool>{false});
  EXPECT_FALSE(second->grantSeconds());
  EXPECT_TRUE(list.cards().empty());
}

TEST_F(PairingCardsTest, TheOwnDeviceTickDecidesBetweenTheTwoHourGrantAndLastingTrust) {
  struct Case {
    bool ticked;
    const char* caption;
    std::optional<double> grant;
  };
  // Unticked gives a grant of defaultGrantSeconds; ticked gives lasting trust, which the session
  // sees as no grant length.
  const Case cases[] = {
      {false, "允許後只給 2 小時，時間到自動斷線並鎖定這台電腦。",
       HostController::defaultGrantSeconds},
      {true, "允許後這台裝置之後可以直接連線。", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticked);
    auto session = requestPairing("111 222");
    PairingCard* card = onlyCard();
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->ownDeviceBox());
    EXPECT_EQ(card->ownDeviceBox()->text(),
              QString::fromUtf8("這是我自己的裝置（之後可以直接連線）"));
    // The caption follows the box both ways.
    card->ownDeviceBox()->setChecked(!c.ticked);
    card->ownDeviceBox()->setChecked(c.ticked);
    EXPECT_EQ(card->captionLabel()->text(), QString::fromUtf8(c.caption));
    arm();
    click(card->allowButton());
    EXPECT_EQ(session->answers(), std::vector<bool>{true});
    EXPECT_EQ(session->grantSeconds(), c.grant);
  }
}

TEST_F(PairingCardsTest, AnAssistanceRequestStatesItsLengthAndOffersNoOwnDeviceTick) {
  struct Case {
    double seconds;
    const char* length;
  };
  // 5400 s must read as 90 minutes and 86400 s as 24 hours in the caption.
  for (const Case& c : {Case{5400, "90 分鐘"}, Case{86400, "24 小時"}}) {
    auto session = requestPairing("333 444", c.seconds);
    PairingCard* card = onlyCard();
    ASSERT_TRUE(card);
    // A request that carries its own length has no own-device box at all, so the pointer is null.
    EXPECT_FALSE(card->ownDeviceBox());
    EXPECT_EQ(
        card->captionLabel()->text(),
        QString::fromUtf8("限時遠端協助：允許後對方有 ") + QString::fromUtf8(c.length) +
            QString::fromUtf8(" 可以操作，時間到自動斷線並收回權限。你可以隨時延長或立即結束。"));
    arm();
    click(card->allowButton());
    EXPECT_EQ(session->answers(), std::vector<bool>{true});
    // The length the requester asked for is the one granted.
    EXPECT_EQ(session->grantSeconds(), c.seconds);
  }
}

TEST_F(PairingCardsTest, CardsFollowThePendingPairingsAndKeepTheirStateByTheSession) {
  auto a = requestPairing("100 001");
  // b is requested 2 s after a on the arming clock, so the two cards' arming times differ.
  armingClock.advance(2);
  auto b = requestPairing("200 002");
  pump();
  ASSERT_EQ(list.cards().size(), 2u);
  // Cards follow request order, and each carries its session id and code.
  EXPECT_EQ(list.cards()[0]->request().sessionID, a->id());
  EXPECT_EQ(list.cards()[1]->request().sessionID, b->id());
  EXPECT_EQ(list.cards()[1]->request().code, "200 002");
  list.card(b->id())->ownDeviceBox()->setChecked(true);

  // `a` is answered elsewhere (its 120 s ran out): its card goes, `b`'s keeps tick and time.
  onMain([&] { controller->answer(a, false, false); });
  pump();
  ASSERT_EQ(list.cards().size(), 1u);
  PairingCard* card = list.card(b->id());
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->ownDevice());
  // b's card keeps its own start: 1 s more makes 1 s since b was requested, short of the delay,
  // and 2 more makes 3.
  armingClock.advance(1);
  list.updateArming();
  EXPECT_FALSE(card->armed());
  armingClock.advance(2);
  list.updateArming();
  EXPECT_TRUE(card->armed());
  click(card->allowButton());
  EXPECT_EQ(b->answers(), std::vector<bool>{true});
  // The tick set before a was answered survives, so b gets lasting trust and no grant length.
  EXPECT_FALSE(b->grantSeconds());
  // a was answered exactly once, with false.
  EXPECT_TRUE(a->answers() == std::vector<bool>{false});
}

}  // namespace
}  // namespace ombrel::test
