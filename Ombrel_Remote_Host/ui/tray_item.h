#pragma once

// The host's item in the desktop's system tray, with a menu of three entries: "開啟 Ombrel
// Remote", a separator, "結束 Ombrel Remote". A desktop without a tray gets the main window
// instead (the program decides); the item keeps looking for a tray and installs itself when
// one appears (a tray started after the host, or restarted).
//
// Threading: Qt thread.

#include <QObject>
#include <QTimer>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace ombrel {

class TrayItem : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* openText = "開啟 Ombrel Remote";
  static constexpr const char* quitText = "結束 Ombrel Remote";
  // How often a desktop without a tray is looked at again.
  static constexpr int checkIntervalMs = 2000;

  explicit TrayItem(QObject* parent = nullptr);
  ~TrayItem() override;

  // Installs the item if a tray exists, else watches for one.
  void start();
  bool installed() const { return icon_ != nullptr; }
  QMenu* menu() const { return menu_; }
  QAction* openAction() const { return open_; }
  QAction* quitAction() const { return quit_; }

 signals:
  void openRequested();
  void quitRequested();
  // The item was installed after start() found no tray.
  void appeared();

 private:
  bool tryInstall();

  QMenu* menu_ = nullptr;
  QAction* open_ = nullptr;
  QAction* quit_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QTimer watch_;
};

}  // namespace ombrel
