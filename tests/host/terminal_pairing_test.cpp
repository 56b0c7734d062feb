/*
 * These tests drive the terminal pairing prompt with a manual clock and a string stream. show()
 * queues a pairing card by session ID and prints it. Once the card has been shown for three
 * seconds, answer() maps an input line to a choice for the oldest card, and withdraw() removes a
 * card. In the guarded variant, an owner-input guard reads an injection record: lines typed by
 * remote key injection are refused with the guard's text, but a denial is accepted whoever typed
 * it.
 */
#include "Ombrel_Remote_Host/headless/terminal_pairing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ombrel {
namespace {

using Choice = TerminalPairing::Choice;

class TerminalPairingTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::ostringstream out;
  TerminalPairing pairing{out, clock};

  // A card with a grant is an assistance card; without one it is an ordinary pairing card.
  static TerminalPairing::Card card(std::string id, std::optional<double> grant = {}) {
    return {
        .sessionID = id, .deviceName = "Anna 的 iPad", .code = "123 456", .grantSeconds = grant};
  }
};

TEST_F(TerminalPairingTest, CardShowsNameCodeWarningsAndChoices) {
  pairing.show(card("a"));
  std::string text = out.str();
  for (const char* expected :
       {"Anna 的 iPad", "確認裝置上顯示的數字和這裡相同", "123 456",
        "數字不同就按拒絕，可能有人試圖冒充。", "允許後只給 2 小時，時間到自動斷線並鎖定這台電腦。",
        "這是我自己的裝置（之後可以直接連線）", "允許後這台裝置之後可以直接連線。",
        "銀行、政府機關、客服人員都不會在電話裡要求你按「允許」。"
        "如果是陌生人要你允許，請按「拒絕」。",
        "請先核對數字…"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The card text must not contain "Mac".
  EXPECT_EQ(text.find("Mac"), std::string::npos);

  std::string assistance = TerminalPairing::render(card("b", 5400));
  EXPECT_NE(
      assistance.find("限時遠端協助：允許後對方有 90 分鐘 可以操作，時間到自動斷線並收回權限。"
                      "你可以隨時延長或立即結束。"),
      std::string::npos);
  // An assistance card does not offer the own-device option.
  EXPECT_EQ(assistance.find("這是我自己的裝置"), std::string::npos);
}

TEST_F(TerminalPairingTest, AnswersBeforeArmingAreRefusedAndAskedAgain) {
  pairing.show(card("a"));
  // 2.9 seconds is still short of the three seconds before a card takes answers.
  clock.advance(2.9);
  // Clears the output so that the check below sees only the refusal's reprint.
  out.str("");
  EXPECT_FALSE(pairing.answer("y"));
  EXPECT_NE(out.str().find("請先核對數字…"), std::string::npos);
  EXPECT_FALSE(pairing.empty());
  clock.advance(0.1);
  // The trailing newline is accepted.
  auto decision = pairing.answer("y\n");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->sessionID, "a");
  EXPECT_EQ(decision->choice, Choice::allow);
  EXPECT_TRUE(pairing.empty());
  // With no card left, an answer yields nothing.
  EXPECT_FALSE(pairing.answer("y"));
}

TEST_F(TerminalPairingTest, LinesMapToChoicesOldestCardFirst) {
  struct Case {
    const char* line;
    std::optional<double> grant;
    Choice expected;
  } cases[] = {
      {"y", {}, Choice::allow},    {" Y ", {}, Choice::allow}, {"o", {}, Choice::allowOwnDevice},
      {"n", {}, Choice::deny},     {"", {}, Choice::deny},     {"yes", {}, Choice::deny},
      {"o", 300.0, Choice::allow},
  };
  int n = 0;
  for (const auto& c : cases) pairing.show(card(std::to_string(n++), c.grant));
  // Showing an ID already queued does not queue it again, so the answers below line up one to one
  // with the cases.
  pairing.show(card("0"));  // already shown: not queued twice
  clock.advance(3);
  n = 0;
  for (const auto& c : cases) {
    auto decision = pairing.answer(c.line);
    ASSERT_TRUE(decision) << c.line;
    EXPECT_EQ(decision->sessionID, std::to_string(n++));
    EXPECT_EQ(decision->choice, c.expected) << c.line;
  }
  EXPECT_TRUE(pairing.empty());
}

TEST_F(TerminalPairingTest, WithdrawnCardIsNotAnswered) {
  pairing.show(card("a"));
  pairing.show(card("b"));
  clock.advance(3);
  // Withdrawing the oldest card sends the next answer to the card queued after it.
  pairing.withdraw("a");
  auto decision = pairing.answer("n");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->sessionID, "b");
}

// The terminal on the desktop a remote user drives: the injectors' record feeds the guard.
class GuardedTerminalPairingTest : public TerminalPairingTest {
 protected:
  GuardedTerminalPairingTest() { clock.advance(100); }

  // Records the press and the release at the current time, in the record the guard reads.
  void remoteKey(unsigned keycode) {
    record->add({InjectedEvent::Kind::keyPress, keycode, clock.now()});
    record->add({InjectedEvent::Kind::keyRelease, keycode, clock.now()});
  }
  bool told(OwnerInputGuard::Refusal refusal) const {
    return out.str().find(OwnerInputGuard::text(refusal)) != std::string::npos;
  }

  std::shared_ptr<InjectionRecord> record = std::make_shared<InjectionRecord>();
  OwnerInputGuard guard{record, clock};
  TerminalPairing guarded{out, clock, &guard};
};

TEST_F(GuardedTerminalPairingTest, ALineTypedRemotelyIsRefusedAndTheCardWaitsForTheOwner) {
  guarded.show(card("a"));
  clock.advance(3);
  remoteKey(32);  // o
  remoteKey(36);  // Return
  const double readAt = clock.now();
  clock.advance(0.7);  // the main queue was busy: the line is judged by when it was read
  // The line is judged at readAt, right after the remote keys, so it is refused as recent input
  // and the card stays queued.
  EXPECT_FALSE(guarded.answer("o", readAt));
  EXPECT_TRUE(told(OwnerInputGuard::Refusal::remoteInputRecent)) << out.str();
  EXPECT_FALSE(guarded.empty());
  // The same line without a read time is judged now, 0.7 seconds later, and is taken.
  auto decision = guarded.answer("o");
  ASSERT_TRUE(decision) << out.str();
  EXPECT_EQ(decision->choice, Choice::allowOwnDevice);
}

TEST_F(GuardedTerminalPairingTest, RemoteKeysLeftWaitingForALocalEnterAreRefused) {
  guarded.answer("");  // an earlier line, before any card
  clock.advance(1);
  // A remote letter with no remote Return stays in the line the owner later ends with Enter.
  remoteKey(32);  // o, and no Return
  clock.advance(1);
  guarded.show(card("a"));
  clock.advance(3);
  EXPECT_FALSE(guarded.answer("o"));  // the owner pressed Enter
  EXPECT_TRUE(told(OwnerInputGuard::Refusal::remoteTypingInLine)) << out.str();
  auto decision = guarded.answer("y");
  ASSERT_TRUE(decision) << out.str();
  EXPECT_EQ(decision->choice, Choice::allow);
}

TEST_F(GuardedTerminalPairingTest, ADenialIsTakenWhoeverTypedIt) {
  guarded.show(card("a"));
  clock.advance(3);
  remoteKey(57);  // n
  remoteKey(36);  // Return
  // A denial is taken even right after remote keys.
  auto decision = guarded.answer("n");
  ASSERT_TRUE(decision) << out.str();
  EXPECT_EQ(decision->choice, Choice::deny);
}

}  // namespace
}  // namespace ombrel
