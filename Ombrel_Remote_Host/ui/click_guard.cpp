#include "Ombrel_Remote_Host/ui/click_guard.h"

#include <QGuiApplication>
#include <QToolTip>
#include <QWidget>

namespace ombrel {

ClickGuard::ClickGuard(OwnerInputGuard& guard) : guard_(guard) {}

bool ClickGuard::watchClicks() {
  // Only on X, and only the display Qt itself talks to ($DISPLAY: Qt's xcb plugin opens it
  // unless told otherwise on the command line).
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  return guard_.watchClicks();
}

std::optional<OwnerInputGuard::Refusal> ClickGuard::refusal(QWidget* button) {
  const auto refused = guard_.checkClick();
  if (!refused) {
    lastRefusal_.clear();
    return std::nullopt;
  }
  lastRefusal_ = QString::fromUtf8(OwnerInputGuard::text(*refused));
  if (button) {
    QToolTip::showText(button->mapToGlobal(QPoint(0, button->height())), lastRefusal_, button,
                       QRect(), refusalShownMs);
  }
  return refused;
}

}  // namespace ombrel
