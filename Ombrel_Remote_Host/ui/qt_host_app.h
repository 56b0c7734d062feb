#pragma once

// The desktop interface's startup: the host wired as the headless one is (HostWiring), with its
// main queue on Qt's loop; the main window and the tray item; the session components; an
// orderly stop on "結束 Ombrel Remote" or a stop signal.
//
// `runDesktopHost` is the program's entry without --headless: it needs an X display and says
// so (exit status 1) when there is none. QtHostApp is the same host for tests that drive it in
// their own process.
//
// Threading: Qt thread.

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "Ombrel_Remote_Host/app/host_wiring.h"

namespace ombrel {

class ClickGuard;
class CountdownPanel;
class HostAppWindow;
class QtMainQueue;
class SessionServices;
class TrayItem;

class QtHostApp : public QObject {
  Q_OBJECT
 public:
  // Needs a QApplication.
  explicit QtHostApp(HostWiring::Options options);
  ~QtHostApp() override;

  // Builds and starts the host, the window and the tray item: the window shows where there is
  // no tray.
  void start();
  // Closes every session and stops the services (once).
  void stop();

  QtMainQueue& queue() { return *queue_; }
  HostController& controller() { return *wiring_->controller(); }
  HostAppWindow& window() { return *window_; }
  TrayItem& tray() { return *tray_; }

  void showWindow();

 signals:
  // The owner chose "結束 Ombrel Remote".
  void quitRequested();

 private:
  std::unique_ptr<QtMainQueue> queue_;
  std::unique_ptr<HostWiring> wiring_;
  std::weak_ptr<SessionServices> services_;
  std::unique_ptr<ClickGuard> clickGuard_;
  std::unique_ptr<HostAppWindow> window_;
  std::unique_ptr<CountdownPanel> countdown_;
  std::unique_ptr<TrayItem> tray_;
  std::shared_ptr<QPointer<HostAppWindow>> fileLines_;
  int observer_ = 0;
  std::uint16_t reportedPort_ = 0;
  bool stopped_ = false;
};

// When the application's font cannot show Traditional Chinese, Noto Sans CJK TC (the family
// fonts-noto-cjk installs) instead. Needs a QApplication.
void chooseChineseFont();

// The program without --headless. `stopSignals` are blocked in every thread; they end the
// program as the tray's quit does.
int runDesktopHost(int& argc, char** argv, HostWiring::Options options,
                   const sigset_t& stopSignals);

}  // namespace ombrel
