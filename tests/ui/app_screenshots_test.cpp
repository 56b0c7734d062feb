// The main window as the owner sees it (a pairing card waiting, the settings open, a paired
// device and a running assistance with its countdown panel): every one-line text fits its
// label, and the font shows Chinese. With OMBREL_SCREENSHOTS naming a folder the pictures are
// written there (scripts/screenshots.sh, on Xvfb).

#include <QDir>
#include <QFontMetrics>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdlib>

#include "Ombrel_Remote_Host/input/owner_input_guard.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "Ombrel_Remote_Host/ui/countdown_panel.h"
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"
#include "Ombrel_Remote_Host/ui/qt_host_app.h"
#include "Ombrel_Remote_Host/ui/send_files.h"
#include "ui/app_fixture.h"

namespace ombrel::test {
namespace {

class AppScreenshotsTest : public AppWindowFixture {
 protected:
  ~AppScreenshotsTest() override {
    panel.reset();
    cards = nullptr;
  }

  // Labels on one line whose text does not fit, and texts the font cannot draw.
  static std::vector<std::string> clipped(QWidget* root) {
    std::vector<std::string> problems;
    for (QLabel* label : root->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(root) || label->text().isEmpty() || label->wordWrap()) continue;
      if (label->textFormat() == Qt::RichText) continue;
      const QFontMetrics metrics(label->font());
      if (metrics.horizontalAdvance(label->text()) > label->contentsRect().width()) {
        problems.push_back("clipped: " + label->text().toStdString());
      }
      for (QChar c : label->text()) {
        if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff && !metrics.inFont(c)) {
          problems.push_back("no glyph: " + label->text().toStdString());
          break;
        }
      }
    }
    return problems;
  }

  static void save(QWidget* widget, const QString& name) {
    const QImage image = widget->grab().toImage();
    EXPECT_FALSE(image.isNull());
    const char* folder = std::getenv("OMBREL_SCREENSHOTS");
    if (!folder || !*folder) return;
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(QDir(folder).filePath(name)));
  }

  std::shared_ptr<InjectionRecord> record = std::make_shared<InjectionRecord>();
  ManualClock guardClock;
  OwnerInputGuard ownerGuard{record, guardClock};
  ClickGuard clickGuard{ownerGuard};
  PairingCardList* cards = nullptr;
  std::unique_ptr<CountdownPanel> panel;
};

TEST_F(AppScreenshotsTest, TheOwnersViewsFitTheirTexts) {
  chooseChineseFont();
  {
    std::lock_guard lock(interfacesMutex);
    permissions = {.screen = true, .accessibility = true};
  }
  startWindow();
  cards = new PairingCardList(*controller, clickGuard, window.get());
  window->cardsArea()->addWidget(cards);
  window->actionsArea()->addWidget(new SendFilesButton(*controller, clickGuard, window.get()));
  window->setSettingsExpanded(true);
  window->setTrayAvailable(true);

  auto phone = session("192.0.2.7");
  phone->asked = true;
  onQt([&] {
    controller->refreshPermissions();
    controller->trust(Bytes(32, 1), "小明的 iPhone", std::nullopt);
    controller->trust(Bytes(32, 2), "客服中心的 iPad", 1800.0);
    controller->requestApproval(phone, "482913");
  });
  ASSERT_TRUE(until([&] { return !cards->cards().empty(); }));
  ASSERT_TRUE(until(
      [&] { return label("headline")->text() == QString::fromUtf8(HostAppWindow::readyText); }));

  window->show();
  auto* content = window->findChild<QScrollArea*>()->widget();
  window->resize(460, content->sizeHint().height() + 8);
  QTest::qWait(50);
  const auto problems = clipped(window.get());
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  save(window.get(), "main-window.png");

  panel = std::make_unique<CountdownPanel>(*controller, clickGuard);
  panel->attach();
  panel->refresh();
  ASSERT_TRUE(until([&] { return panel->isVisible(); }));
  QTest::qWait(50);
  const auto panelProblems = clipped(panel.get());
  EXPECT_TRUE(panelProblems.empty()) << ::testing::PrintToString(panelProblems);
  save(panel.get(), "countdown-panel.png");
}

TEST_F(AppScreenshotsTest, TheSetupCardSaysWhatTheDesktopLacks) {
  chooseChineseFont();
  startWindow();
  window->show();
  auto* content = window->findChild<QScrollArea*>()->widget();
  window->resize(460, content->sizeHint().height() + 8);
  QTest::qWait(50);
  EXPECT_TRUE(find("setupCard")->isVisible());
  const auto problems = clipped(window.get());
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  save(window.get(), "setup-card.png");
}

}  // namespace
}  // namespace ombrel::test
