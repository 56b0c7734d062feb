/*
 * Puts the host's item in the system tray. The constructor builds the menu and a retry timer.
 * start() installs the icon if a tray exists, and otherwise starts the timer; the timer tries
 * every checkIntervalMs and emits appeared() once installation succeeds.
 */
#include "Ombrel_Remote_Host/ui/tray_item.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace ombrel {
namespace {

// A display: the host's symbol, drawn here so that no icon theme is needed.
QIcon displayIcon() {
  QIcon icon;
  // Drawn at several sizes on a 16-unit grid: at 32 pixels one unit is 2, so the screen rectangle
  // spans 3,5 to 29,22.
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    QPen pen(QColor(60, 60, 67), 1.4 * unit);
    painter.setPen(pen);
    painter.setBrush(QColor(230, 236, 245));
    painter.drawRoundedRect(QRectF(1.5 * unit, 2.5 * unit, 13 * unit, 8.5 * unit), unit, unit);
    painter.drawLine(QPointF(8 * unit, 11 * unit), QPointF(8 * unit, 13 * unit));
    painter.drawLine(QPointF(5 * unit, 13.5 * unit), QPointF(11 * unit, 13.5 * unit));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

TrayItem::TrayItem(QObject* parent) : QObject(parent) {
  // The menu has no parent; the destructor deletes it after the icon that uses it.
  menu_ = new QMenu();
  open_ = menu_->addAction(QString::fromUtf8(openText));
  menu_->addSeparator();
  quit_ = menu_->addAction(QString::fromUtf8(quitText));
  connect(open_, &QAction::triggered, this, &TrayItem::openRequested);
  connect(quit_, &QAction::triggered, this, &TrayItem::quitRequested);
  // The timer only runs after start() has found no tray.
  watch_.setInterval(checkIntervalMs);
  connect(&watch_, &QTimer::timeout, this, [this] {
    if (tryInstall()) {
      watch_.stop();
      emit appeared();
    }
  });
}

TrayItem::~TrayItem() {
  delete icon_;
  delete menu_;
}

void TrayItem::start() {
  if (!tryInstall()) watch_.start();
}

bool TrayItem::tryInstall() {
  // Installs at most once; later calls report success without making a second icon.
  if (icon_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_ = new QSystemTrayIcon(displayIcon());
  icon_->setToolTip("Ombrel Remote");
  icon_->setContextMenu(menu_);
  // A plain click opens the window too: there is nothing else a click could mean.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a single or double click opens the window; the context-menu click shows the menu
    // instead.
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      emit openRequested();
  });
  icon_->show();
  return true;
}

}  // namespace ombrel
