// A pairing card on a real X server with the host's click watch. A paired device's real session
// (over loopback, with the host's input services: the X11 injector and the process's shared
// injection record) moves the pointer onto the armed Allow button and clicks: nothing is
// approved. The owner's click, made by another X client (xdotool), approves.

// clang-format off
#include "ui/cards_fixture.h"
// clang-format on

#include <QPushButton>

#include <thread>

#include "OmbrelKit/input_event.h"
#include "Ombrel_Remote_Host/input/session_input_services.h"
#include "Ombrel_Remote_Host/platform/fake/fake_power_manager.h"
#include "Ombrel_Remote_Host/ui/pairing_card.h"
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"
#include "host/desktop_peers.h"
#include "host/session_client.h"
// Last: Xlib's macros (None, Bool, Status) clash with gtest's and Qt's names.
#include "Ombrel_Remote_Host/linux/x11/x11_input_sink.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

class RemoteClickTest : public CardsTest {
 protected:
  // Pumps the program's loop until `done` holds or a generous limit passes.
  template <typename P>
  bool pumpUntil(P done) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QTest::qWait(20);
      pump();
    }
    return true;
  }

  // The sessions' side of the host, on the steady clock as in the program.
  Runtime sessions;
  FakeHostSessionDelegate host{sessions};
  OwnerInputGuard hostGuard{InjectionRecord::shared(), sessions.clock()};
  ClickGuard clicks{hostGuard};
  ManualClock armingClock;
  PairingCardList list{*controller, clicks, armingClock};
};

TEST_F(RemoteClickTest, ARemoteSessionsClickOnAllowIsRefusedTheOwnersIsHonoured) {
  ASSERT_TRUE(clicks.watchClicks()) << "no XInput 2 on " << QtOnXvfb::display();
  auto session = requestPairing("482 913");
  list.move(200, 150);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  pump();
  ASSERT_EQ(list.cards().size(), 1u);
  armingClock.advance(PairingCard::armingDelay);
  list.updateArming();
  QPushButton* allow = list.cards().front()->allowButton();
  ASSERT_TRUE(allow->isEnabled());
  const QPoint target = allow->mapToGlobal(allow->rect().center());

  const QSize screen(1280, 800);
  auto input = InputServices::create({
      .sink = X11InputSink::open(QtOnXvfb::display()),
      .powerManager = std::make_shared<FakePowerManager>(),
      .blockingWorker = sessions.blockingWorker(),
      .clock = sessions.sharedClock(),
      .mainDisplayBounds =
          [screen] {
            return InputRect{0, 0, double(screen.width()), double(screen.height())};
          },
  });
  ASSERT_TRUE(input->canInject());
  SessionClient remote{.identity = DeviceIdentity(Bytes(32, 0x51))};
  host.setTrusted(remote.identity.publicKey(), false);
  auto hello = remote.connect(sessions, host, "直連", "127.0.0.1",
                              [&](const auto& session) { input->install(session); });
  ASSERT_TRUE(hello && hello->authorized);
  for (const InputEvent& event :
       {InputEvent{InputEvent::MoveTo{(target.x() + 0.5) / screen.width(),
                                      (target.y() + 0.5) / screen.height()}},
        InputEvent{InputEvent::Button{MouseButton::left, true}},
        InputEvent{InputEvent::Button{MouseButton::left, false}}}) {
    remote.conn->sendJSON(MessageType::input, event);
  }
  // The click reached the button (it was refused) and changed nothing.
  ASSERT_TRUE(pumpUntil([&] { return !clicks.lastRefusal().isEmpty(); }));
  EXPECT_EQ(clicks.lastRefusal(),
            QString::fromUtf8(OwnerInputGuard::text(OwnerInputGuard::Refusal::remoteClick)));
  pump();
  EXPECT_TRUE(session->answers().empty());
  EXPECT_EQ(list.cards().size(), 1u);

  // The owner clicks once the remote input has stopped.
  std::this_thread::sleep_for(std::chrono::duration<double>(OwnerInputGuard::quietPeriod + 0.2));
  ChildProcess xdotool({"xdotool", "mousemove", std::to_string(target.x()),
                        std::to_string(target.y()), "click", "1"},
                       {.env = {{"DISPLAY", QtOnXvfb::display()}}});
  EXPECT_EQ(xdotool.wait(20s), 0) << "xdotool failed";
  EXPECT_TRUE(pumpUntil([&] { return !session->answers().empty(); }));
  EXPECT_EQ(session->answers(), std::vector<bool>{true});
  EXPECT_TRUE(clicks.lastRefusal().isEmpty());

  remote.conn->close();
  EXPECT_TRUE(remote.ended->take());
}

}  // namespace
}  // namespace ombrel::test
