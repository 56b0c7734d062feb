// A pairing card on a real X server, with the host's own injector and click watch: the remote
// user's click, injected exactly as a session injects its client's input (the X11 injector,
// the process's shared injection record, the steady clock), lands on the armed Allow button and
// approves nothing; the owner's click, made by another X client (xdotool), approves.

// clang-format off
#include "ui/cards_fixture.h"
// clang-format on

#include <QPushButton>

#include <thread>

#include "Ombrel_Remote_Host/input/input_injector.h"
#include "Ombrel_Remote_Host/ui/pairing_card.h"
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"
#include "host/desktop_peers.h"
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

  SystemClock steady;
  OwnerInputGuard hostGuard{InjectionRecord::shared(), steady};
  ClickGuard clicks{hostGuard};
  ManualClock armingClock;
  PairingCardList list{*controller, clicks, armingClock};
};

TEST_F(RemoteClickTest, TheInjectorsClickOnAllowIsRefusedTheOwnersIsHonoured) {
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

  std::shared_ptr<X11InputSink> sink = X11InputSink::open(QtOnXvfb::display());
  ASSERT_TRUE(sink && sink->canInject());
  const QSize screen(1280, 800);
  InputInjector injector(sink, InputRect{0, 0, double(screen.width()), double(screen.height())},
                         steady, InjectionRecord::shared());
  injector.moveTo((target.x() + 0.5) / screen.width(), (target.y() + 0.5) / screen.height());
  injector.button(MouseButton::left, true);
  injector.button(MouseButton::left, false);
  sink->sync();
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
}

}  // namespace
}  // namespace ombrel::test
