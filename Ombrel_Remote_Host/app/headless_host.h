#pragma once

// The host without a window: the controller with the desktop's real services (logind and
// ScreenSaver over D-Bus, Avahi, XDG autostart, the X11 privacy screen and displays), status
// lines on a text stream and pairing cards answered by lines of text.
//
// Status lines, one per change, so people and scripts can follow the host:
//   listening port=N          the listener serves on port N (machine-readable)
//   listener: TEXT            the listener's status line
//   bonjour: TEXT | relay: TEXT | event: TEXT | keep-awake: TEXT | login item: TEXT
//   sessions: N (VIA, ...)    the live sessions and how each came in ("直連", "中繼", ...)
//   identity: TEXT            once at start, when the host runs on a temporary identity
//   files: TEXT               files received, sent, and their failures (fileLine)
// Pairing cards are printed by TerminalPairing on the same stream. Their answers are owner-only:
// a line that remote input may have typed (the terminal can sit on the controlled desktop) is
// refused with a line saying why, and the card waits for the owner (OwnerInputGuard).
//
// Remote assistance (TerminalSupport): "support: ..." lines count a time-limited grant down, and
// the lines "extend", "end" and "trust" extend it, end it or make it permanent; extending and
// trusting are owner-only like an allowing answer, ending is taken from anyone.
//
// A line "send PATH..." sends the owner's files to every authorized client (setFileSending),
// whether or not a card waits; paths with spaces are quoted ("..." or '...') or escaped with a
// backslash. Sending is owner-only as well: the line is refused as an allowing answer would be.
//
// Lifetime: start() once, stop() once (also run by the destructor). Threading: answer() and
// stop() may be called from any thread; everything else runs on the runtime's main queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Ombrel_Remote_Host/app/host_wiring.h"
#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/headless/terminal_pairing.h"
#include "Ombrel_Remote_Host/headless/terminal_support.h"
#include "base/runtime.h"

namespace ombrel {

class HeadlessHost {
 public:
  // The port, identity and relay override of the run (the main queue stays on the pool).
  using Options = HostWiring::Options;
  // Gives a new session the handlers of a component (streaming, input, ...), before it starts.
  using SessionInstaller = HostWiring::SessionInstaller;
  // Sends the owner's files to the authorized clients (main queue).
  using FileSending = std::function<void(const std::vector<std::filesystem::path>&)>;

  HeadlessHost(Options options, std::ostream& out);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  Runtime& runtime() { return wiring_.runtime(); }
  // The desktop's power and lock services, shared with the components sessions install.
  const std::shared_ptr<PowerManager>& powerManager() const { return wiring_.powerManager(); }
  const std::shared_ptr<ScreenLock>& screenLock() const { return wiring_.screenLock(); }

  // Before start().
  void addSessionInstaller(SessionInstaller installer);
  void setFileSending(FileSending send);

  // Builds the services and the controller; the listener starts serving right away.
  void start();
  // One line of the owner's input: a command, or the answer for the oldest pairing card.
  void answer(std::string line);
  // Closes every session, withdraws the advertisement and releases the keep-awake lock.
  void stop();
  // One "files: TEXT" status line (main queue).
  void fileLine(const std::string& text);

  // The paths of a "send PATH..." line; nothing when the line is no send command, and an empty
  // list when it names no path or leaves a quote open.
  static std::optional<std::vector<std::string>> sendCommand(std::string_view line);

 private:
  void observe(HostField field);
  void syncCards();
  void sendFiles(const std::vector<std::string>& paths, double since, double readAt);
  void line(const std::string& text);

  std::ostream& out_;
  HostWiring wiring_;
  FileSending fileSending_;
  std::shared_ptr<HostController> controller_;
  std::unique_ptr<TerminalPairing> pairing_;
  std::shared_ptr<TerminalSupport> support_;
  // Main queue: the cards on the terminal, and what was last reported per status line.
  std::set<std::string> shownCards_;
  std::uint16_t reportedPort_ = 0;
  std::size_t reportedSessions_ = static_cast<std::size_t>(-1);
  double lastLineAt_ = 0;  // when the previous line of the owner's input was read
  bool stopped_ = false;
};

}  // namespace ombrel
