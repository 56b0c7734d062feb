// The support countdown panel on a controller whose grants the test makes: its texts for one and
// two grants, the buttons (two owner-only, one for anyone), the confirmation, placement, and
// hiding when no grant is left.

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "Ombrel_Remote_Host/ui/countdown_panel.h"
#include "ui/cards_fixture.h"

namespace ombrel::test {
namespace {

// Tests the countdown panel against a real controller whose limited grants each test creates by
// trusting a key with a number of seconds, with the fixture's pump and advance standing in for the
// program's loop and clock. Owner-only buttons are clicked twice, once right after a simulated
// remote input, when the ClickGuard must refuse, and again after remoteInputStops, when the click
// must act. The panel is refreshed by hand after the clock moves, and its position is compared
// with the top-right corner of the primary screen's available area that corner computes.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

class CountdownPanelTest : public CardsTest {
 protected:
  CountdownPanelTest() { panel.attach(); }

  void grant(std::string name, double seconds) {
    // Each grant gets its own key, 32 bytes of the next counter value (1, 2, 3 and so on), so
    // grants never share a key.
    const Bytes key(32, static_cast<std::uint8_t>(++keys));
    onMain([&] { controller->trust(key, std::move(name), seconds); });
    // pump lets the panel react to the new grant before the test checks it.
    pump();
  }
  std::vector<TrustedClient> grants() {
    return onMain([&] { return controller->limitedGrants(); });
  }
  void click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
  }
  QPoint corner() const {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // E.g. an available area at x 0 and width 1280 gives x = 1280 - panelWidth - cornerInset, and
    // y is cornerInset below the top.
    return {area.x() + area.width() - CountdownPanel::panelWidth - CountdownPanel::cornerInset,
            area.y() + CountdownPanel::cornerInset};
  }

  int keys = 0;
  CountdownPanel panel{*controller, guard};
};

TEST_F(CountdownPanelTest, ShowsTheSoonestGrantAndExtendMovesEveryGrant) {
  // With no grant, a refresh must leave the panel hidden.
  panel.refresh();
  pump();
  EXPECT_FALSE(panel.isVisible());

  grant("Anna 的平板", 600);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.windowTitle(), q("Ombrel Remote　遠端操作中"));
  EXPECT_EQ(panel.size(), QSize(380, 150));
  EXPECT_TRUE(
      panel.windowFlags().testFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint));
  // Shown without activation, so the panel does not take focus from the window in use.
  EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(panel.pos(), corner());
  EXPECT_EQ(panel.headlineLabel()->text(), q("「Anna 的平板」可以遠端操作這台電腦"));
  // 600 s reads as 10:00; after advance(1) and a manual refresh it reads 9:59.
  EXPECT_EQ(panel.timeLabel()->text(), q("剩餘 10:00，時間到自動斷線並收回權限"));
  advance(1);
  panel.refresh();
  pump();
  EXPECT_EQ(panel.timeLabel()->text(), q("剩餘 9:59，時間到自動斷線並收回權限"));

  grant("Ben", 2999);
  // The headline names the grant that ends soonest and counts all: 599 s left for the first
  // against 2999 for the second.
  EXPECT_EQ(panel.headlineLabel()->text(), q("「Anna 的平板」等 2 台裝置可以遠端操作這台電腦"));

  // The remote user cannot keep their own access going.
  remoteInput();
  // Remote input just happened, so the guard refuses the extend and records a reason; the time
  // stays 9:59.
  click(panel.extendButton());
  EXPECT_FALSE(guard.lastRefusal().isEmpty());
  EXPECT_EQ(panel.timeLabel()->text(), q("剩餘 9:59，時間到自動斷線並收回權限"));
  remoteInputStops();
  const auto before = grants();
  // An owner click extends each grant by 1800 s, compared grant by grant in the order the
  // controller returns them.
  click(panel.extendButton());
  const auto after = grants();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(*after[i].expiresAt, *before[i].expiresAt + 1800) << after[i].name;
  }
  // The soonest grant had 599 s; plus 1800 gives 2399 s, shown as 39:59.
  EXPECT_EQ(panel.timeLabel()->text(), q("剩餘 39:59，時間到自動斷線並收回權限"));
}

TEST_F(CountdownPanelTest, AnyoneMayEndTheAssistanceAndThePanelGoesWithTheLastGrant) {
  grant("Anna", 600);
  grant("Ben", 900);
  remoteInput();
  // End is honoured even right after remote input: it removes every grant, hides the panel and
  // leaves no trusted client behind.
  click(panel.endButton());
  EXPECT_TRUE(grants().empty());
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(onMain([&] { return controller->trustedClients().empty(); }));
}

TEST_F(CountdownPanelTest, MakingTheGrantsPermanentAsksFirstAndOnlyTheOwnerCanConfirm) {
  grant("Anna", 600);
  remoteInput();
  // A refused click must not even open the confirmation.
  click(panel.mineButton());
  EXPECT_FALSE(panel.confirmDialog()->isVisible());
  remoteInputStops();
  click(panel.mineButton());
  ASSERT_TRUE(panel.confirmDialog()->isVisible());
  EXPECT_EQ(panel.confirmDialog()->windowTitle(), q("設為永久信任？"));
  EXPECT_EQ(panel.cancelButton()->text(), q("取消"));
  EXPECT_EQ(panel.permanentButton()->text(), q("永久信任"));
  click(panel.cancelButton());
  EXPECT_FALSE(panel.confirmDialog()->isVisible());
  EXPECT_EQ(grants().size(), 1u);

  // The dialog reopens; confirming right after remote input is refused, so it stays open and the
  // grant stays limited.
  click(panel.mineButton());
  remoteInput();
  click(panel.permanentButton());
  EXPECT_TRUE(panel.confirmDialog()->isVisible());
  EXPECT_EQ(grants().size(), 1u);
  remoteInputStops();
  // The owner's confirm turns the grant into lasting trust: no limited grant remains, one trusted
  // client has no expiry, and the panel hides.
  click(panel.permanentButton());
  EXPECT_FALSE(panel.confirmDialog()->isVisible());
  EXPECT_TRUE(grants().empty());
  const auto trusted = onMain([&] { return controller->trustedClients(); });
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_FALSE(trusted[0].expiresAt);
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(CountdownPanelTest, AMovedPanelStaysPutUntilTheGrantsEndThenReturnsToTheCorner) {
  grant("Anna", 600);
  ASSERT_TRUE(panel.isVisible());
  panel.move(100, 120);
  pump();
  // A refresh and a new grant while shown must not move the panel back to the corner.
  panel.refresh();
  grant("Ben", 900);
  EXPECT_EQ(panel.pos(), QPoint(100, 120));
  // The grants run out on the controller's own expiry timer.
  advance(901);
  panel.refresh();
  pump();
  EXPECT_TRUE(grants().empty());
  EXPECT_FALSE(panel.isVisible());
  grant("Cleo", 300);
  EXPECT_TRUE(panel.isVisible());
  // A panel shown again after hiding starts from the corner, not from where it was moved.
  EXPECT_EQ(panel.pos(), corner());
}

}  // namespace
}  // namespace ombrel::test
