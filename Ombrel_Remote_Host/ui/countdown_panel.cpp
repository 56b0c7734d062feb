/*
 * Builds the countdown panel and its non-modal confirmation, and keeps both in step with
 * SupportCountdown's view. attach starts a one-second timer and a trustedClients observer; both
 * render a view computed on the controller's main queue through the ControllerLink. Clicks go
 * through perform, which first asks the click guard for owner-only actions, then runs the action
 * and a fresh render on the main queue. The frameless panel is dragged by hand in the mouse
 * handlers.
 */
#include "Ombrel_Remote_Host/ui/countdown_panel.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "Ombrel_Remote_Host/ui/controller_link.h"
#include "Ombrel_Remote_Host/ui/ui_text.h"

namespace ombrel {
namespace {

// Above ordinary windows, no title bar (so no close button), no taskbar entry, and showing it
// never takes the focus from what the owner is typing into.
constexpr Qt::WindowFlags kPanelFlags =
    Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint;

}  // namespace

CountdownPanel::CountdownPanel(HostController& controller, ClickGuard& guard)
    : QWidget(nullptr, kPanelFlags),
      link_(std::make_unique<ControllerLink>(controller, this)),
      guard_(guard) {
  // Together with the Tool flags, this keeps show() from taking the keyboard focus.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(uiText(SupportCountdown::panelTitle));
  setFixedSize(panelWidth, panelHeight);
  setObjectName(QStringLiteral("countdownPanel"));
  setStyleSheet(QStringLiteral("#countdownPanel { border: 1px solid palette(mid); }"));

  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(uiText(SupportCountdown::panelTitle), this);
  QFont small = title->font();
  // The caption is drawn at 90% of the default size and disabled, which greys it out.
  small.setPointSizeF(small.pointSizeF() * 0.9);
  title->setFont(small);
  title->setEnabled(false);
  layout->addWidget(title);

  headline_ = new QLabel(this);
  headline_->setTextFormat(Qt::PlainText);
  headline_->setWordWrap(true);
  layout->addWidget(headline_);

  time_ = new QLabel(this);
  time_->setTextFormat(Qt::PlainText);
  QFont countdown = time_->font();
  countdown.setWeight(QFont::DemiBold);
  countdown.setStyleHint(QFont::Monospace);
  time_->setFont(countdown);
  layout->addWidget(time_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout();
  extend_ = new QPushButton(uiText(SupportCountdown::extendLabel), this);
  end_ = new QPushButton(uiText(SupportCountdown::endLabel), this);
  end_->setDefault(true);  // the prominent one
  mine_ = new QPushButton(uiText(SupportCountdown::mineLabel), this);
  mine_->setFlat(true);
  mine_->setCursor(Qt::PointingHandCursor);
  mine_->setStyleSheet(QStringLiteral("color: palette(link); text-decoration: underline;"));
  // No button becomes the default just by taking focus, so end_ stays the only default button.
  for (auto* button : {extend_, end_, mine_}) button->setAutoDefault(false);
  buttons->addWidget(mine_);
  buttons->addStretch(1);
  buttons->addWidget(extend_);
  buttons->addWidget(end_);
  layout->addLayout(buttons);

  // Each button is passed so that a refusal shows beside it; end passes null, so it has no tooltip
  // position.
  connect(extend_, &QPushButton::clicked, this,
          [this] { perform(SupportCountdown::Action::extend, extend_); });
  // Anyone may end the assistance, the remote user too: no guard.
  connect(end_, &QPushButton::clicked, this,
          [this] { perform(SupportCountdown::Action::end, nullptr); });
  connect(mine_, &QPushButton::clicked, this, &CountdownPanel::askMine);
  makeConfirm();
}

CountdownPanel::~CountdownPanel() = default;

void CountdownPanel::makeConfirm() {
  // A child of the panel, so it is deleted with it; non-modal and kept on top, so the panel stays
  // usable.
  confirm_ = new QDialog(this, Qt::Dialog | Qt::WindowStaysOnTopHint);
  confirm_->setWindowTitle(uiText(SupportCountdown::confirmTitle));
  confirm_->setModal(false);
  auto* layout = new QVBoxLayout(confirm_);
  auto* title = new QLabel(uiText(SupportCountdown::confirmTitle), confirm_);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* message = new QLabel(uiText(SupportCountdown::confirmMessage), confirm_);
  message->setWordWrap(true);
  layout->addWidget(message);
  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton(uiText(SupportCountdown::confirmCancel), confirm_);
  permanent_ = new QPushButton(uiText(SupportCountdown::confirmAccept), confirm_);
  for (auto* button : {cancel_, permanent_}) button->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(permanent_);
  layout->addLayout(buttons);
  // Cancel only rejects, which hides the dialog and performs nothing.
  connect(cancel_, &QPushButton::clicked, confirm_, &QDialog::reject);
  connect(permanent_, &QPushButton::clicked, this,
          [this] { perform(SupportCountdown::Action::makePermanent, permanent_); });
}

void CountdownPanel::attach() {
  // A second call finds timer_ set and returns, so there is only ever one timer and one observer.
  if (timer_) return;
  timer_ = new QTimer(this);
  timer_->setInterval(refreshMs);
  connect(timer_, &QTimer::timeout, this, &CountdownPanel::refresh);
  timer_->start();
  // The timer keeps the remaining time current every second, and the observer redraws at once when
  // the grants change.
  link_->observe([this](HostField field) {
    if (field == HostField::trustedClients) render(SupportCountdown(link_->controller()).view());
  });
}

void CountdownPanel::refresh() {
  // A timer slot is not a main-queue item, so the view is computed through run.
  link_->run([this] { render(SupportCountdown(link_->controller()).view()); });
}

// Main queue.
void CountdownPanel::render(const SupportCountdown::View& view) {
  if (!view.visible) {
    // The confirmation is hidden as well, so it cannot stay open after the last grant.
    confirm_->hide();
    hide();
    return;
  }
  headline_->setText(uiText(view.headline));
  time_->setText(uiText(view.timeLine));
  if (isVisible()) return;  // where the owner left it
  // Placed only when going from hidden to shown, so each new grant starts in the corner again.
  place();
  QWidget::show();
  raise();
}

void CountdownPanel::place() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // On an available area at (0, 0) of 1920×1040 the panel goes to (1920 − 380 − 16, 16) = (1524,
  // 16). Without a primary screen the position stays as it is.
  move(area.x() + area.width() - panelWidth - cornerInset, area.y() + cornerInset);
}

void CountdownPanel::perform(SupportCountdown::Action action, QPushButton* button) {
  std::optional<OwnerInputGuard::Refusal> refused;
  if (SupportCountdown::ownerOnly(action)) {
    refused = guard_.refusal(button);
    // A refused click does nothing more; the guard has already shown its reason beside the button.
    if (refused) return;
  }
  // The confirmation closes before the action is queued.
  if (action == SupportCountdown::Action::makePermanent) confirm_->accept();
  // The action and the render after it both run on the main queue, in that order.
  link_->run([this, action, refused] {
    SupportCountdown(link_->controller()).perform(action, refused);
    render(SupportCountdown(link_->controller()).view());
  });
}

void CountdownPanel::askMine() {
  // The guard is asked before the confirmation opens.
  if (!guard_.allows(mine_)) return;
  confirm_->show();
  confirm_->raise();
}

void CountdownPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The offset from the frame's corner to the press point, so the moves below keep the cursor at
    // the same spot on the panel.
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  QWidget::mousePressEvent(event);
}

void CountdownPanel::mouseMoveEvent(QMouseEvent* event) {
  // Only while the left button is held; the frameless window has no title bar to drag it by.
  if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - dragOffset_);
  QWidget::mouseMoveEvent(event);
}

}  // namespace ombrel
