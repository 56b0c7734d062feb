#pragma once

// Remote assistance, as every front end shows it: the countdown's texts computed from the
// controller's running grants (`limitedGrants`, soonest end first), and its three actions.
// The Qt panel and the headless terminal both read and act through this one class, so the
// wording and the rules cannot drift apart between them.
//
// Owner-only actions: extending and making permanent are the owner's alone (the remote user
// must not be able to keep their own access); ending is honoured from anyone, since a remote
// user who wants to stop must be able to. The caller asks OwnerInputGuard about the input that
// triggered the action (a click: checkClick(); a terminal line: checkLine()) and passes the
// answer in; this class only applies the rule, so it holds no guard and no UI.
//
// Threading: main queue, like the controller it reads; the static members from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ombrel_Remote_Host/input/owner_input_guard.h"
#include "Ombrel_Remote_Host/trust/trusted_client.h"

namespace ombrel {

class HostController;

class SupportCountdown {
 public:
  // How much "延長 30 分鐘" adds to every running grant.
  static constexpr double extendSeconds = 1800.0;

  // The panel's fixed texts (the gap in the title is one U+3000 ideographic space).
  static constexpr std::string_view panelTitle = "Ombrel Remote　遠端操作中";
  static constexpr std::string_view extendLabel = "延長 30 分鐘";
  static constexpr std::string_view endLabel = "立即結束";
  static constexpr std::string_view mineLabel = "是我的裝置";
  static constexpr std::string_view confirmTitle = "設為永久信任？";
  static constexpr std::string_view confirmMessage =
      "只有對方是你自己的手機、平板或電腦時才這樣做。設定後這台裝置隨時都能連線，不再倒數。";
  static constexpr std::string_view confirmCancel = "取消";
  static constexpr std::string_view confirmAccept = "永久信任";

  enum class Action {
    extend,         // every running grant gains `extendSeconds`; owner only
    end,            // every grant, elapsed or not, is withdrawn now; anyone
    makePermanent,  // every running grant loses its expiry; owner only
  };

  // What the countdown shows at one moment. `headline`, `remaining` and `timeLine` are empty
  // when nothing is `visible` (no running grant).
  struct View {
    bool visible = false;
    std::string headline;  // "「name」可以遠端操作這台電腦", or "「name」等 N 台裝置…"
    std::string remaining;  // left() of the soonest end, e.g. "59:59"
    std::string timeLine;   // "剩餘 59:59，時間到自動斷線並收回權限"
  };

  // A grant length as the owner reads it: whole hours as "N 小時", else whole minutes as
  // "N 分鐘" (minutes truncated).
  static std::string duration(double seconds);
  // The time from `now` to `until` (same scale, seconds), truncated and never below zero:
  // "H:MM:SS" from one hour on, else "M:SS".
  static std::string left(double until, double now);
  // The countdown of `grants` (running grants, soonest end first) at `now` (ReferenceDate
  // seconds, the scale of `expiresAt`).
  static View describe(const std::vector<TrustedClient>& grants, double now);

  // Whether `action` is refused when the guard objected to its input.
  static bool ownerOnly(Action action) { return action != Action::end; }

  // `controller` must outlive this.
  explicit SupportCountdown(HostController& controller);

  // The countdown now, by the controller's clock.
  View view() const;
  bool visible() const;

  // Carries out `action` on the controller, unless it is owner-only and `refusal` (the guard's
  // answer for the input that triggered it) is set. True when carried out.
  bool perform(Action action, std::optional<OwnerInputGuard::Refusal> refusal);

 private:
  HostController& controller_;
};

}  // namespace ombrel
