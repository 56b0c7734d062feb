#include "Ombrel_Remote_Host/headless/terminal_support.h"

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/headless/terminal_line.h"

namespace ombrel {

std::optional<TerminalSupport::Command> TerminalSupport::command(std::string_view line) {
  const std::string_view word = trimmedLine(line);
  if (word == "extend") return Command::extend;
  if (word == "end") return Command::end;
  if (word == "trust") return Command::trust;
  return std::nullopt;
}

TerminalSupport::TerminalSupport(std::ostream& out, HostController& controller,
                                 const OwnerInputGuard* guard)
    : out_(out), controller_(controller), guard_(guard), countdown_(controller) {}

void TerminalSupport::start() {
  controller_.mainQueue().assertCurrent();
  grantsChanged();
}

void TerminalSupport::stop() {
  controller_.mainQueue().assertCurrent();
  if (timer_) timer_->cancel();
  timer_.reset();
}

void TerminalSupport::grantsChanged() {
  controller_.mainQueue().assertCurrent();
  Snapshot now;
  for (const auto& grant : controller_.limitedGrants()) {
    now.emplace_back(grant.publicKey, grant.expiresAt);
  }
  if (now == shown_) return;
  const bool started = shown_.empty();
  shown_ = std::move(now);
  if (shown_.empty()) {
    stop();
    out_ << noneLine << std::endl;
    return;
  }
  status();
  if (started) out_ << commandsLine << std::endl;
  // The minute's line counts from the last one printed.
  if (timer_) timer_->cancel();
  timer_ = controller_.mainQueue().every(statusInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->status();
  });
}

void TerminalSupport::status() {
  const SupportCountdown::View view = countdown_.view();
  if (!view.visible) return;  // ended a moment ago; its withdrawal prints the last line
  out_ << "support: " << view.headline << "，" << view.timeLine << std::endl;
}

void TerminalSupport::run(Command command, double since, double readAt) {
  controller_.mainQueue().assertCurrent();
  const auto grants = controller_.limitedGrants();
  const auto action = command == Command::extend ? SupportCountdown::Action::extend
                      : command == Command::end  ? SupportCountdown::Action::end
                                                 : SupportCountdown::Action::makePermanent;
  if (grants.empty() && action != SupportCountdown::Action::end) {
    out_ << noneLine << std::endl;
    return;
  }
  std::optional<OwnerInputGuard::Refusal> refusal;
  if (guard_ && SupportCountdown::ownerOnly(action)) refusal = guard_->checkLine(since, readAt);
  if (!countdown_.perform(action, refusal)) {
    out_ << "support: " << OwnerInputGuard::text(*refusal) << std::endl;
    return;
  }
  if (action == SupportCountdown::Action::makePermanent) {
    std::string names;
    for (const auto& grant : grants) names += "「" + grant.name + "」";
    out_ << "support: " << names << "已設為永久信任；連線中的工作階段結束後才恢復完整功能"
         << std::endl;
  }
}

}  // namespace ombrel
