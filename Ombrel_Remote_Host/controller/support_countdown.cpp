/*
 * Formats the remote-assistance countdown and carries out its three actions on the controller.
 * duration and left only format numbers. describe builds a View from a list of grants, taking its
 * time from the first grant's expiry. view and visible read the controller's limitedGrants and
 * clock on every call, so nothing is cached between calls. perform applies the owner-only rule to
 * the refusal the caller passes in before it calls the controller.
 */
#include "Ombrel_Remote_Host/controller/support_countdown.h"

#include <cmath>
#include <cstdio>

#include "Ombrel_Remote_Host/controller/host_controller.h"

namespace ombrel {

std::string SupportCountdown::duration(double seconds) {
  // A length that is not a number (or does not fit) reads as none rather than as garbage.
  const double minutes = std::trunc(seconds / 60.0);
  const long long m =
      std::isfinite(minutes) && std::fabs(minutes) < 1e15 ? static_cast<long long>(minutes) : 0LL;
  char text[48];
  // Zero minutes also takes this branch, so 0 or NaN seconds reads "0 小時". 5400 s gives m = 90 and
  // 90 % 60 = 30, so it reads "90 分鐘" and not hours plus minutes.
  if (m % 60 == 0) {
    std::snprintf(text, sizeof text, "%lld 小時", m / 60);
  } else {
    std::snprintf(text, sizeof text, "%lld 分鐘", m);
  }
  return text;
}

std::string SupportCountdown::left(double until, double now) {
  const double span = std::trunc(until - now);
  // Past the end (or an unreadable date) shows zero, never a negative count.
  const long long s =
      std::isfinite(span) && span > 0 ? static_cast<long long>(std::fmin(span, 1e15)) : 0LL;
  char text[64];
  if (s >= 3600) {
    // For s = 3725: 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, giving "1:02:05". 3599
    // takes the short form, "59:59".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

SupportCountdown::View SupportCountdown::describe(const std::vector<TrustedClient>& grants,
                                                  double now) {
  View view;
  // No grants leaves the default View: not visible and all texts empty.
  if (grants.empty()) return view;
  const TrustedClient& first = grants.front();
  view.visible = true;
  view.headline = "「" + first.name + "」";
  // Three grants give "「name」等 3 台裝置可以遠端操作這台電腦", named after the first grant only.
  if (grants.size() > 1) view.headline += "等 " + std::to_string(grants.size()) + " 台裝置";
  view.headline += "可以遠端操作這台電腦";
  // A grant without expiresAt counts down to now, so it shows "0:00".
  view.remaining = left(first.expiresAt.value_or(now), now);
  view.timeLine = "剩餘 " + view.remaining + "，時間到自動斷線並收回權限";
  return view;
}

SupportCountdown::SupportCountdown(HostController& controller) : controller_(controller) {}

SupportCountdown::View SupportCountdown::view() const {
  // The wall seconds are converted to the ReferenceDate scale so they compare directly with
  // expiresAt.
  return describe(controller_.limitedGrants(),
                  ReferenceDate::fromUnix(controller_.clock().wallSeconds()));
}

bool SupportCountdown::visible() const { return !controller_.limitedGrants().empty(); }

bool SupportCountdown::perform(Action action, std::optional<OwnerInputGuard::Refusal> refusal) {
  // A refusal blocks only extend and makePermanent. end still runs and returns true.
  if (refusal && ownerOnly(action)) return false;
  switch (action) {
    case Action::extend:
      controller_.extendGrants(extendSeconds);
      break;
    case Action::end:
      controller_.expireGrants(true);
      break;
    case Action::makePermanent:
      controller_.makeGrantsPermanent();
      break;
  }
  return true;
}

}  // namespace ombrel
