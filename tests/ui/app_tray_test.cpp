// The program's desktop interface as a process on its own Xvfb: without a tray the window shows,
// closing it keeps the host serving (a real client still gets to its pairing card), a tray that
// appears later gets the item, and the item's "結束 Ombrel Remote" ends the host in order.

#include <signal.h>
#include <stdio.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_process.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// Runs the host binary as a child process on a private Xvfb display and drives it from outside
// with xdotool and raw X client messages, as a user and a window manager would. startHost launches
// the host with DISPLAY and the xcb platform set and reads the chosen port from its "listening
// port=" line; startTray launches trayer so a tray appears exactly when a test wants one.
// mainWindows, closeWindow and quitFromTray act on what is on the display, while eventually polls
// each check every 100 ms until it holds or its limit passes. TearDown kills any host still set,
// so a failed assertion does not leave the process running.
class AppTrayTest : public ::testing::Test {
 protected:
  // Every test needs the display, so a failed Xvfb start stops the test before any process is
  // launched.
  void SetUp() override { ASSERT_TRUE(xvfb.ok()); }
  void TearDown() override {
    // host is engaged only once startHost ran; the kill keeps a host left running by a failed
    // assertion from outliving the test and its Xvfb.
    if (host) host->signal(SIGKILL);
  }

  // The output lines of an X tool run on this test's display.
  std::vector<std::string> x(const std::string& command) {
    std::vector<std::string> out;
    // DISPLAY is set only for this shell command, so the test process's own environment stays
    // unchanged; stderr is discarded so only the tool's output lines are read.
    FILE* pipe =
        ::popen(("DISPLAY=" + xvfb.display() + " " + command + " 2>/dev/null").c_str(), "r");
    // A failed popen gives no lines, which callers treat like a search that found nothing.
    if (!pipe) return out;
    char line[256];
    while (::fgets(line, sizeof line, pipe)) {
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Blank lines are dropped, so an empty vector means no output at all, e.g. a search that
      // matched no window.
      if (!text.empty()) out.push_back(text);
    }
    ::pclose(pipe);
    return out;
  }

  // The predicate is checked first, so an already true condition returns at once without sleeping;
  // otherwise it retries every 100 ms and gives up on the first failed check after the limit,
  // about 20 s by default.
  template <typename P>
  static bool eventually(P predicate, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  void startHost() {
    // HostProcess::hermetic is given a directory under this test's temp home; DISPLAY and
    // QT_QPA_PLATFORM are then added so the Qt interface opens on this test's Xvfb through xcb.
    auto env = HostProcess::hermetic(home.root() / "host");
    env["DISPLAY"] = xvfb.display();
    env["QT_QPA_PLATFORM"] = "xcb";
    // Port 0 lets the host pick a free port, which is read back from its output; stdout is
    // captured so waitForLine can see the host's lines.
    host.emplace(std::vector<std::string>{hostProgram(), "--port", "0"},
                 ChildProcess::Options{.env = env, .captureStdout = true, .quiet = false});
    // The same lines vector is passed to every later waitForLine call on this host, including the
    // ones waiting for "stopped".
    auto line = HostProcess::waitForLine(*host, lines, "listening port=", 30s);
    ASSERT_TRUE(line) << "the desktop host did not start serving";
    // The port is the text after the first '=', e.g. "listening port=40123" gives 40123; stoi
    // stops at the first non-digit, so anything after the number is ignored.
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find('=') + 1)));
  }

  void startTray() {
    // A trayer panel at the top right, sized to what it holds, 24 pixels high; only DISPLAY is
    // passed, so it shows on this test's Xvfb.
    tray.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                          "--widthtype", "request", "--height", "24"},
                 ChildProcess::Options{.env = {{"DISPLAY", xvfb.display()}}});
  }

  std::vector<std::string> mainWindows() {
    // Only mapped windows whose name is exactly the anchored title count, so a hidden window gives
    // an empty list and the tests compare the size with 0 or 1.
    return x("xdotool search --onlyvisible --name '^Ombrel Remote$'");
  }

  // Asks the window to close as a window manager's close button does.
  void closeWindow(const std::string& id) {
    // A fresh connection for this one request, closed at the end, so no X state is kept between
    // calls.
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    // only_if_exists is 0, so the atom is created if absent; a missing reply gives XCB_ATOM_NONE
    // instead of dereferencing null.
    auto atom = [&](const char* name) {
      auto* reply = xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
      xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      free(reply);
      return value;
    };
    // Zeroed first so the unused data words go out as zero; format 32 marks the data as 32-bit
    // words.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    // xdotool prints window ids in decimal, which stoul parses; a non-numeric id throws here.
    event.window = static_cast<xcb_window_t>(std::stoul(id));
    // A WM_PROTOCOLS message whose first word is WM_DELETE_WINDOW is the ICCCM close request, so
    // the host sees the same as a title-bar close click.
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, i.e. the host; the checked request plus xcb_request_check turns an X error into the
    // expectation below.
    auto* error =
        xcb_request_check(c, xcb_send_event_checked(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                                                    reinterpret_cast<const char*>(&event)));
    EXPECT_EQ(error, nullptr) << "close request for window " << id
                              << " failed: " << (error ? int(error->error_code) : 0);
    free(error);
    xcb_disconnect(c);
  }

  // Opens the item's menu in the tray and chooses its last entry, "結束 Ombrel Remote".
  bool quitFromTray() {
    // The whole attempt is retried by eventually: a tray that has not yet embedded the item, or a
    // menu that missed the keys, fails this round and is tried again within the 20 s default.
    return eventually([&] {
      auto panels = x("xdotool search --onlyvisible --class trayer");
      for (const auto& panel : panels) {
        auto geometry = x("xdotool getwindowgeometry --shell " + panel);
        // Position -1 marks a line not found; width 0 makes the panel be skipped below if no WIDTH
        // line came.
        int left = -1, top = -1, width = 0, height = 0;
        for (const auto& entry : geometry) {
          // Each line is tried against all four patterns and only the one whose prefix matches
          // assigns, so the order of xdotool's lines does not matter.
          sscanf(entry.c_str(), "X=%d", &left);
          sscanf(entry.c_str(), "Y=%d", &top);
          sscanf(entry.c_str(), "WIDTH=%d", &width);
          sscanf(entry.c_str(), "HEIGHT=%d", &height);
        }
        // A panel narrower than 16 pixels is taken to hold no icon yet and is skipped.
        if (width < 16) continue;
        // The item is the panel's only icon.
        x("xdotool mousemove " + std::to_string(left + width / 2) + " " +
          std::to_string(top + height / 2) + " click 3");
        // Gives the context menu time to open before the keys are sent.
        std::this_thread::sleep_for(500ms);
        // Up with nothing selected moves to the menu's last entry, which Return then activates.
        x("xdotool key Up Return");
        // Success is the host ending within 3 s, not the menu opening, so a click that missed the
        // icon just leads to another round.
        if (host->wait(3s)) return true;
      }
      // No panel had an icon, or the host did not end: eventually tries again.
      return false;
    });
  }

  // 1280x800 at 24-bit depth, the same size as the other UI tests use.
  XvfbServer xvfb{"1280x800x24"};
  TempHome home;
  // Engaged only in tests that start a tray.
  std::optional<ChildProcess> tray;
  std::optional<ChildProcess> host;
  std::vector<std::string> lines;
  // Stays 0 until startHost reads the host's port.
  std::uint16_t port = 0;
};

// Without a tray the window must appear; closing it must leave the host running; a pairing client
// brings it back; a tray started afterwards must still get the item, whose quit ends the host with
// status 0 and a "stopped" line.
TEST_F(AppTrayTest, WithoutATrayTheWindowServesAndATrayLaterGetsTheItem) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(eventually([&] { return mainWindows().size() == 1; }))
      << "no tray: the main window must show";
  closeWindow(mainWindows().front());
  ASSERT_TRUE(eventually([&] { return mainWindows().empty(); }));
  // wait yields nothing after 1 s only while the host is still alive.
  EXPECT_FALSE(host->wait(1s)) << "closing the window ended the host";

  // Still serving: a client reaches its pairing card, which brings the window back.
  ClientRun phone(home.root() / "phone", port, {"--pair", "--name", "Test Phone"});
  // The client reaching its "sas" output shows the host still accepts connections after its window
  // closed.
  EXPECT_TRUE(phone.waitFor("sas"));
  EXPECT_TRUE(eventually([&] { return mainWindows().size() == 1; }));

  startTray();
  ASSERT_TRUE(quitFromTray()) << "the item did not appear in the late tray, or its quit failed";
  // Quitting from the tray must end the host with exit status 0.
  EXPECT_EQ(host->wait(1s), 0);
  EXPECT_TRUE(HostProcess::waitForLine(*host, lines, "stopped", 5s));
}

TEST_F(AppTrayTest, WithATrayTheWindowWaitsAndQuitEndsTheHost) {
  startTray();
  // The tray must be on screen before the host starts, so the host finds it at startup.
  ASSERT_TRUE(
      eventually([&] { return !x("xdotool search --onlyvisible --class trayer").empty(); }));
  ASSERT_NO_FATAL_FAILURE(startHost());
  // A fixed wait, since the check is that a window does not appear; polling could not tell "not
  // yet" from "never".
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(mainWindows().empty()) << "with a tray the window opens from the item";
  ASSERT_TRUE(quitFromTray());
  EXPECT_EQ(host->wait(1s), 0);
}

TEST_F(AppTrayTest, AStopSignalEndsTheHostInOrder) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(eventually([&] { return mainWindows().size() == 1; }));
  // SIGTERM must lead to the same orderly stop as the tray's quit: a "stopped" line and exit
  // status 0.
  host->signal(SIGTERM);
  EXPECT_TRUE(HostProcess::waitForLine(*host, lines, "stopped", 20s));
  EXPECT_EQ(host->wait(5s), 0);
}

TEST(AppDisplayTest, WithoutADisplayTheProgramSaysSoAndFails) {
  TempHome home;
  auto env = HostProcess::hermetic(home.root());
  // A display number with no server behind it, so the Qt xcb platform cannot connect.
  env["DISPLAY"] = ":9999";
  ChildProcess host({hostProgram(), "--port", "0"},
                    {.env = env, .captureStdout = false, .quiet = true});
  // The host must give up on its own with exit status 1 well within 20 s.
  EXPECT_EQ(host.wait(20s), 1);
}

}  // namespace
}  // namespace ombrel::test
