#pragma once

// The owner-only buttons of the desktop interface (a pairing card's Allow, the countdown
// panel's extend / make-permanent buttons and its confirmation, sending files) ask this before
// they act. It wraps OwnerInputGuard: at start it watches the clicks of the application's own X
// display (so a press the host's injector produced is told apart from the owner's), and at the
// click it asks the guard. A refused click changes nothing: the guard's one-line reason shows
// beside the button for a few seconds, and the owner can click again once the remote input
// stops. Buttons that anyone may press (Deny, "立即結束") do not ask.
//
// Threading: the UI thread only.

#include <QString>

#include <optional>

#include "Ombrel_Remote_Host/input/owner_input_guard.h"

class QWidget;

namespace ombrel {

class ClickGuard {
 public:
  // How long a refusal stays on screen.
  static constexpr int refusalShownMs = 4000;

  // `guard` must outlive this.
  explicit ClickGuard(OwnerInputGuard& guard);
  ClickGuard(const ClickGuard&) = delete;
  ClickGuard& operator=(const ClickGuard&) = delete;

  // Watches the clicks on the display the application runs on (Qt's xcb display, else
  // $DISPLAY). False without X or XInput 2: clicks then rest on the guard's recency rule.
  bool watchClicks();

  // The click on `button` that triggers an owner-only action, just made: nothing when the
  // action may go ahead; otherwise why not, which is also shown next to `button`.
  std::optional<OwnerInputGuard::Refusal> refusal(QWidget* button);
  bool allows(QWidget* button) { return !refusal(button); }

  // The reason of the last refused click, for the views and tests; empty when none was refused.
  const QString& lastRefusal() const { return lastRefusal_; }

 private:
  OwnerInputGuard& guard_;
  QString lastRefusal_;
};

}  // namespace ombrel
