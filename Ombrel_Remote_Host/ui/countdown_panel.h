#pragma once

// The support countdown panel: a small always-on-top window that shows, while the controller
// lists running time-limited grants, who may operate this computer and how long is left, with
// "延長 30 分鐘", "立即結束" and "是我的裝置" (which asks "設為永久信任？" first). The texts and
// the rules come from SupportCountdown; this is their Qt rendering (the view).
//
// Placement: shown in the top-right corner of the primary screen's available area, 16 px in;
// once shown it stays where the owner moved it (drag it anywhere) until the last grant ends, and
// the next grant shows it in the corner again. It never takes the focus and has no close
// button: it goes only when no grant is left.
//
// X11 cannot exclude one window from a screen capture (there is no per-window sharing type as
// some desktops have): the capture of the root window includes the panel, so the remote user
// sees it in the stream. Its owner-only buttons ask the click guard for that reason too.
//
// Threading: the Qt thread, which drives the controller's main queue.

#include <QPoint>
#include <QWidget>

#include <memory>

#include "Ombrel_Remote_Host/controller/support_countdown.h"

class QDialog;
class QLabel;
class QPushButton;
class QTimer;

namespace ombrel {

class ClickGuard;
class ControllerLink;
class HostController;

class CountdownPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int panelWidth = 380;
  static constexpr int panelHeight = 150;
  static constexpr int cornerInset = 16;
  static constexpr int refreshMs = 1000;

  // Counts down on the controller's clock.
  CountdownPanel(HostController& controller, ClickGuard& guard);
  ~CountdownPanel() override;

  // Starts the 1-second refresh and follows the controller's grants.
  void attach();
  // Shows, places, updates or hides the panel from the controller's grants now.
  void refresh();

  QLabel* headlineLabel() const { return headline_; }
  QLabel* timeLabel() const { return time_; }
  QPushButton* extendButton() const { return extend_; }
  QPushButton* endButton() const { return end_; }
  QPushButton* mineButton() const { return mine_; }
  // The "設為永久信任？" confirmation, and its two buttons.
  QDialog* confirmDialog() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* permanentButton() const { return permanent_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void render(const SupportCountdown::View& view);
  void place();
  void perform(SupportCountdown::Action action, QPushButton* button);
  void askMine();
  void makeConfirm();

  const std::unique_ptr<ControllerLink> link_;
  ClickGuard& guard_;
  QTimer* timer_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* time_ = nullptr;
  QPushButton* extend_ = nullptr;
  QPushButton* end_ = nullptr;
  QPushButton* mine_ = nullptr;
  QDialog* confirm_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* permanent_ = nullptr;
  QPoint dragOffset_;
};

}  // namespace ombrel
