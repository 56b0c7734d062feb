// The main window against a real HostController (fake desktop services): what the header says,
// the lock during assistance, the trusted list's revoke, and the switches' writes.

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <thread>

#include "ui/app_fixture.h"

namespace ombrel::test {
namespace {

// Drives the main window through its widgets, found by object name, while its HostController runs
// on fake desktop services, and checks the result on both sides. Controller calls and reads go
// through onQt, and each check that depends on a change crossing from the controller to the
// window, or back, is polled with until instead of asserted at once. Each test first calls
// startWindow; tests that touch settings then expand the settings section so its widgets are
// visible and clickable. Cases in a table run one after another on the same window, so each starts
// from the state the previous one left.
class AppWindowTest : public AppWindowFixture {};

TEST_F(AppWindowTest, HeaderFollowsTheServicesAndTheDesktop) {
  // One row per state: the two service switches, the two permissions the fake probe reports, and
  // the headline and status-dot colour expected for them.
  struct Case {
    bool corvane, remote, screen, accessibility;
    const char* headline;
    const char* colour;
  };
  // Screen capture, once it worked, stays granted: the cases without it come first.
  const Case cases[] = {
      {true, true, false, true, "還差幾個步驟", "#ff9500"},
      {true, false, false, false, "Corvane 運作中，Remote 已關閉", "#8e8e93"},
      {false, false, false, true, "服務已關閉", "#8e8e93"},
      {false, true, true, false, "還差幾個步驟", "#ff9500"},
      {true, true, true, true, "可以從 iPhone／iPad 連線", "#34c759"},
      {true, false, true, true, "Corvane 運作中，Remote 已關閉", "#8e8e93"},
      {false, false, true, true, "服務已關閉", "#8e8e93"},
  };
  startWindow();
  // The cases share one window and one controller, so each starts from the previous state; as the
  // note above says, every case without screen capture comes before the first case with it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    {
      // interfacesMutex guards the permissions the fake probe returns, since the probe may read
      // them from another thread.
      std::lock_guard lock(interfacesMutex);
      permissions = {.screen = c.screen, .accessibility = c.accessibility};
    }
    // refreshPermissions comes after the switches so the controller asks the probe again and the
    // new permissions reach the window in this same round.
    onQt([&] {
      controller->setCorvaneEnabled(c.corvane);
      controller->setRemoteEnabled(c.remote);
      controller->refreshPermissions();
    });
    // The permission probe may answer from another thread: wait for the controller to have it.
    ASSERT_TRUE(until([&] {
      return onQt([&] {
        return controller->screenPermission() == c.screen &&
               controller->accessibilityPermission() == c.accessibility;
      });
    }));
    // Compared as text, e.g. the case with both services and both permissions on must give the
    // headline with colour #34c759, while corvane on and Remote off gives the grey #8e8e93 line
    // whatever the permissions are.
    EXPECT_TRUE(until([&] { return label("headline")->text() == QString::fromUtf8(c.headline); }))
        << label("headline")->text().toStdString();
    // The colour is read from the dot's "colour" property rather than from its rendering.
    EXPECT_EQ(label("statusDot")->property("colour").toString().toStdString(), c.colour);
    // The setup card shows exactly while something is missing.
    EXPECT_EQ(find("setupCard")->isVisibleTo(window.get()), !(c.screen && c.accessibility));
    // The switches must mirror the controller after each change, even when the change did not come
    // from a click.
    EXPECT_EQ(find<QCheckBox>("corvaneSwitch")->isChecked(), c.corvane);
    EXPECT_EQ(find<QCheckBox>("remoteSwitch")->isChecked(), c.remote);
  }
}

TEST_F(AppWindowTest, AssistanceLocksTheSettingsUntilItEnds) {
  startWindow();
  // The lock label sits in the settings section, which is expanded so isVisibleTo reflects only
  // the lock's own state.
  window->setSettingsExpanded(true);
  auto* lock = label("settingsLock");
  EXPECT_FALSE(lock->isVisibleTo(window.get()));

  // An ordinary paired session locks nothing; a limited one does, until it ends.
  auto paired = session("192.168.1.70");
  // Both sessions are authorized and only isLimited differs, so the lock is tied to a limited
  // session and not to any connection.
  paired->isAuthorized = true;
  auto helper = session("192.168.1.80");
  helper->isAuthorized = true;
  helper->isLimited = true;
  onQt([&] { controller->accept(paired); });
  // Checked right after accept: an ordinary session must not lock the settings even for a moment.
  EXPECT_TRUE(find("settingsBody")->isEnabled());
  onQt([&] { controller->accept(helper); });
  // Polled because the window learns of the limited session after the controller does.
  ASSERT_TRUE(until([&] { return lock->isVisibleTo(window.get()); }));
  EXPECT_EQ(lock->text(), QString::fromUtf8("🔒 遠端協助進行中，設定暫時鎖定"));
  EXPECT_FALSE(find("settingsBody")->isEnabled());
  EXPECT_FALSE(find("settingsToggle")->isEnabled());
  EXPECT_FALSE(find("services")->isEnabled());
  // A locked switch is not clickable: the setting stays.
  const bool before = onQt([&] { return controller->keepAwake(); });
  QTest::mouseClick(find<QCheckBox>("keepAwakeSwitch"), Qt::LeftButton);
  EXPECT_EQ(onQt([&] { return controller->keepAwake(); }), before);

  // Ending the limited session alone lifts the lock, while the ordinary paired session is still
  // accepted.
  helper->disconnect();
  ASSERT_TRUE(until([&] { return !lock->isVisibleTo(window.get()); }));
  EXPECT_TRUE(find("settingsBody")->isEnabled());
  EXPECT_TRUE(find("services")->isEnabled());
}

TEST_F(AppWindowTest, RevokeRemovesThatClientOnly) {
  startWindow();
  window->setSettingsExpanded(true);
  onQt([&] {
    // Two clients with distinct 32-byte keys, all ones and all twos; the Phone is trusted with no
    // time limit and the Tablet with 3600.
    controller->trust(Bytes(32, 1), "Phone", std::nullopt);
    controller->trust(Bytes(32, 2), "Tablet", 3600.0);
  });
  // Each trusted client is one child widget named "trustedClient", so the count of these is the
  // count of rows.
  auto rows = [&] { return window->findChildren<QWidget*>("trustedClient"); };
  ASSERT_TRUE(until([&] { return rows().size() == 2; }));
  // The row shows the name and the fingerprint of the client's key.
  QWidget* tablet = nullptr;
  // The Tablet's row is picked by its name label, since the rows' order is not checked.
  for (QWidget* row : rows()) {
    if (row->findChild<QLabel*>("trustedName")->text() == "Tablet") tablet = row;
  }
  ASSERT_NE(tablet, nullptr);
  bool fingerprintShown = false;
  // Any label in the row may carry the fingerprint, so all of them are compared with
  // DeviceIdentity::fingerprint of the same key.
  for (QLabel* text : tablet->findChildren<QLabel*>()) {
    fingerprintShown |= text->text().toStdString() == DeviceIdentity::fingerprint(Bytes(32, 2));
  }
  EXPECT_TRUE(fingerprintShown);

  // Revoking the Tablet must remove only that entry, both from the window and from the
  // controller's trustedClients.
  QTest::mouseClick(tablet->findChild<QPushButton*>("revokeButton"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return rows().size() == 1; }));
  EXPECT_EQ(rows().front()->findChild<QLabel*>("trustedName")->text(), "Phone");
  const auto left = onQt([&] { return controller->trustedClients(); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().name, "Phone");
}

TEST_F(AppWindowTest, SwitchesAndTheRelayFieldWriteTheController) {
  startWindow();
  window->setSettingsExpanded(true);
  struct Switch {
    const char* name;
    // Each switch's expected value is read through a controller getter; std::function accepts the
    // member-function pointers listed below.
    std::function<bool(const HostController&)> value;
  };
  const Switch switches[] = {
      {"corvaneSwitch", &HostController::corvaneEnabled},
      {"remoteSwitch", &HostController::remoteEnabled},
      {"pairingSwitch", &HostController::pairingEnabled},
      {"keepAwakeSwitch", &HostController::keepAwake},
      {"clipboardSwitch", &HostController::syncClipboard},
      {"receiveFilesSwitch", &HostController::receiveFiles},
      {"loginSwitch", &HostController::launchAtLogin},
      {"portMappingSwitch", &HostController::portMappingConsented},
  };
  // Each switch is clicked twice, so the controller ends as it began and later switches in the
  // table see unchanged state.
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    auto* box = find<QCheckBox>(s.name);
    const bool before = onQt([&] { return s.value(*controller); });
    // The box must start in step with the controller before any click.
    ASSERT_EQ(box->isChecked(), before);
    QTest::mouseClick(box, Qt::LeftButton);
    // Polled, so a write that reaches the controller after the click returns still counts.
    EXPECT_TRUE(until([&] { return onQt([&] { return s.value(*controller); }) != before; }));
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(until([&] { return onQt([&] { return s.value(*controller); }) == before; }));
    EXPECT_EQ(box->isChecked(), before);
  }

  // Both services off, then the button turns both on.
  QTest::mouseClick(find<QCheckBox>("corvaneSwitch"), Qt::LeftButton);
  // The loop left both services as they started; these two clicks switch them off only because
  // both start on.
  QTest::mouseClick(find<QCheckBox>("remoteSwitch"), Qt::LeftButton);
  // enableAllButton is waited for, since it may enable only once the window has seen both services
  // off.
  ASSERT_TRUE(until([&] { return find<QPushButton>("enableAllButton")->isEnabled(); }));
  QTest::mouseClick(find<QPushButton>("enableAllButton"), Qt::LeftButton);
  EXPECT_TRUE(until([&] {
    return onQt([&] { return controller->corvaneEnabled() && controller->remoteEnabled(); });
  }));
  // The switch must follow a change the button made, not only the controller follow the switch.
  EXPECT_TRUE(until([&] { return find<QCheckBox>("remoteSwitch")->isChecked(); }));

  auto* relayField = find<QLineEdit>("relayField");
  EXPECT_EQ(relayField->placeholderText(), "relay.example.com:47900");
  // The surrounding spaces must be trimmed before the controller stores the address.
  relayField->setText("  relay.test:47901 ");
  // editingFinished is emitted directly, as Return or a focus change would emit it.
  emit relayField->editingFinished();
  EXPECT_TRUE(until(
      [&] { return onQt([&] { return controller->relayAddress(); }) == "relay.test:47901"; }));
}

TEST_F(AppWindowTest, PortMappingStatusReadsAsTheRouterAnswered) {
  using State = PortMappingStatus::State;
  struct Case {
    PortMappingStatus status;
    const char* shown;  // empty: the line is hidden
  };
  // One case per state; off carries an empty text, which the last check reads as a hidden line.
  const Case cases[] = {
      {{.state = State::working}, "正在請路由器開埠…"},
      {{.state = State::mapped, .externalAddress = "203.0.113.9:47800"},
       "外網直接連線：203.0.113.9:47800"},
      {{.state = State::failed},
       "路由器沒有開埠（可能不支援，或前面還有一層網路），會繼續透過中繼連線"},
      {{.state = State::off}, ""},
  };
  startWindow();
  window->setSettingsExpanded(true);
  auto* line = label("portMappingStatus");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // As the mapper reports, from its own thread.
    std::thread([&] { portMapper->onChange(c.status); }).join();
    EXPECT_TRUE(until([&] { return line->text() == QString::fromUtf8(c.shown); }))
        << line->text().toStdString();
    // The line is visible exactly when the expected text is non-empty, so the off state hides it.
    EXPECT_EQ(line->isVisibleTo(window.get()), *c.shown != '\0');
  }
}

}  // namespace
}  // namespace ombrel::test
