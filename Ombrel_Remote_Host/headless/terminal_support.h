#pragma once

// Remote assistance on the headless host's terminal: what the countdown panel shows and does,
// as status lines and three commands.
//
// Status lines (the panel's texts, SupportCountdown):
//   support: 「NAME」可以遠端操作這台電腦，剩餘 M:SS，時間到自動斷線並收回權限
// when a grant starts or changes (extended, another device, one withdrawn) and then once a
// minute while a grant runs; the first one of an assistance adds the commands; when no grant is
// left, "support: 沒有限時遠端協助". Never once a second: the terminal is a log too.
//
// Commands, one line each: "extend" (every running grant gains 30 minutes), "end" (every grant
// is withdrawn now: sessions closed, screen locked), "trust" (every running grant becomes
// permanent trust). Extending and trusting are the owner's alone: a line remote input may have
// typed (OwnerInputGuard::checkLine) is refused with the guard's reason. "end" is honoured
// whoever typed it, so a remote helper can always stop.
//
// Threading: main queue (the controller's); command() from any thread. The minute timer holds
// this weakly.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Ombrel_Remote_Host/controller/support_countdown.h"
#include "Ombrel_Remote_Host/input/owner_input_guard.h"
#include "base/bytes.h"
#include "base/timer.h"

namespace ombrel {

class HostController;

class TerminalSupport : public std::enable_shared_from_this<TerminalSupport> {
 public:
  static constexpr double statusInterval = 60.0;
  static constexpr std::string_view commandsLine =
      "support: 輸入 extend 延長 30 分鐘，end 立即結束並鎖定螢幕，trust 設為永久信任"
      "（只限你自己的裝置）";
  static constexpr std::string_view noneLine = "support: 沒有限時遠端協助";

  enum class Command { extend, end, trust };
  // The command a line names (surrounding blanks allowed); nothing for any other line.
  static std::optional<Command> command(std::string_view line);

  // `controller` and `guard` (optional) must outlive this.
  TerminalSupport(std::ostream& out, HostController& controller, const OwnerInputGuard* guard);

  // Prints the grants running now (there may be some from an earlier run) and starts the
  // minute's status line; stop() ends it.
  void start();
  void stop();
  // The trusted clients changed: a status line when the running grants did.
  void grantsChanged();
  // A command read at `readAt`; the previous line of the terminal was read at `since`.
  void run(Command command, double since, double readAt);

 private:
  // What makes two moments' grants the same: key and end of each running grant.
  using Snapshot = std::vector<std::pair<Bytes, std::optional<double>>>;
  void status();

  std::ostream& out_;
  HostController& controller_;
  const OwnerInputGuard* const guard_;
  SupportCountdown countdown_;
  Snapshot shown_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace ombrel
