/*
 * Runs the desktop host. QtHostApp builds the host wiring with its main queue driven by Qt's loop.
 * start() installs the session services and starts the wiring beside the loop, then builds the
 * tray item and the window with its pairing cards and send-files button, and finally hooks
 * controller callbacks on the main queue. stop() unhooks those callbacks and stops the wiring. The
 * destructor then drops the views before the wiring, because the views observe the controller.
 * runDesktopHost checks for an X display, sets up QApplication and the stop signals, and wraps one
 * QtHostApp around the event loop.
 */
#include "Ombrel_Remote_Host/ui/qt_host_app.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Ombrel_Remote_Host/app/session_services.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "Ombrel_Remote_Host/ui/countdown_panel.h"
#include "Ombrel_Remote_Host/ui/host_app_window.h"
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"
#include "Ombrel_Remote_Host/ui/qt_main_queue.h"
#include "Ombrel_Remote_Host/ui/send_files.h"
#include "Ombrel_Remote_Host/ui/tray_item.h"

namespace ombrel {

QtHostApp::QtHostApp(HostWiring::Options options)
    : queue_(std::make_unique<QtMainQueue>()),
      fileLines_(std::make_shared<QPointer<HostAppWindow>>()) {
  // Everything posted to the host's main queue runs on this io_context, so it runs on the Qt
  // thread whenever the queue drains.
  options.mainContext = &queue_->context();
  // The raw queue pointer stays valid because the destructor resets wiring_ inside runAside while
  // queue_ still exists.
  options.mainWakeup = [queue = queue_.get()] { queue->wakeup(); };
  wiring_ = std::make_unique<HostWiring>(std::move(options));
}

QtHostApp::~QtHostApp() {
  // stop() is once-only through stopped_, so after runDesktopHost has already stopped the host
  // this call does nothing.
  stop();
  // The views first: they observe the controller.
  tray_.reset();
  countdown_.reset();
  window_.reset();
  clickGuard_.reset();
  // Runs whatever the view teardown left ready on the main queue before the wiring goes.
  queue_->drain();
  // Taking the host down waits for its queues (the main one among them): beside the loop.
  queue_->runAside([this] { wiring_.reset(); });
}

void QtHostApp::start() {
  Runtime& runtime = wiring_->runtime();
  // Reports arrive on the main queue, which is this thread.
  auto report = [lines = fileLines_](const std::string& line) {
    // The QPointer turns null once the window is deleted, so file lines reported after that are
    // dropped.
    if (*lines) (*lines)->showFileLine(QString::fromStdString(line));
  };
  // Held by the wiring's installer, so they go where the headless host's go: after the
  // sessions, before the runtime.
  auto services = std::make_shared<SessionServices>(runtime, wiring_->powerManager(),
                                                    wiring_->screenLock(), report);
  // Only a weak reference is kept here; the installer lambda below holds the strong one.
  services_ = services;
  wiring_->addSessionInstaller([services](const auto& session) { services->install(session); });
  // Starting the wiring waits for the main queue, which this thread drives, so it runs aside while
  // the context keeps turning.
  queue_->runAside([this] { wiring_->start(); });

  HostController& controller = *wiring_->controller();
  clickGuard_ = std::make_unique<ClickGuard>(wiring_->guard());
  clickGuard_->watchClicks();
  window_ = std::make_unique<HostAppWindow>(wiring_->controller());
  *fileLines_ = window_.get();
  // The card list is parented to the window, so Qt deletes it together with the window.
  window_->cardsArea()->addWidget(new PairingCardList(controller, *clickGuard_, window_.get()));
  window_->actionsArea()->addWidget(new SendFilesButton(controller, *clickGuard_, window_.get()));
  countdown_ = std::make_unique<CountdownPanel>(controller, *clickGuard_);
  countdown_->attach();
  tray_ = std::make_unique<TrayItem>();
  connect(tray_.get(), &TrayItem::openRequested, this, &QtHostApp::showWindow);
  connect(tray_.get(), &TrayItem::quitRequested, this, &QtHostApp::quitRequested);
  connect(window_.get(), &HostAppWindow::quitRequested, this, &QtHostApp::quitRequested);
  connect(tray_.get(), &TrayItem::appeared, this, [this] { window_->setTrayAvailable(true); });
  tray_->start();
  // Without a tray the window is shown at once; when a tray appears later, the appeared() signal
  // marks it available.
  window_->setTrayAvailable(tray_->installed());
  if (!tray_->installed()) showWindow();

  // The controller is touched on its main queue; call() waits for this block while turning the
  // context itself.
  queue_->call(*runtime.mainQueue(), [this, controller = wiring_->controller()] {
    // The send-files button sends through the controller, which sends through these services.
    controller->setFileSending([weak = services_](const auto& paths, auto progress) {
      // Once the services are gone, the lock fails and the send is skipped, so progress is never
      // called.
      if (auto services = weak.lock()) services->files().sendToClients(paths, std::move(progress));
    });
    // A pairing that needs the owner brings the window forward.
    controller->onNeedsAttention = [self = QPointer(this)] {
      // The guard covers a request that arrives after the app object has been destroyed.
      if (!self) return;
      QApplication::beep();
      self->showWindow();
    };
    // The port in one line on standard output, for scripts and tests as in headless mode.
    auto report = [this, controller] {
      // Port 0 prints nothing, and a repeat of the last port prints nothing. The sequence 5000, 0,
      // 5000 prints two lines, because the 0 resets reportedPort_.
      if (controller->listenerPort() != 0 && controller->listenerPort() != reportedPort_) {
        std::cout << "listening port=" << controller->listenerPort() << std::endl;
      }
      reportedPort_ = controller->listenerPort();
    };
    observer_ = controller->observe([report](HostField field) {
      if (field == HostField::listenerPort) report();
    });
    // Reports a port that was already set before the observer was attached.
    report();
  });
}

void QtHostApp::stop() {
  // There is nothing to stop when the wiring or its controller was never made.
  if (stopped_ || !wiring_ || !wiring_->controller()) return;
  stopped_ = true;
  auto controller = wiring_->controller();
  // Capturing by reference holds because call() returns only after the block has run.
  queue_->call(*wiring_->runtime().mainQueue(), [&] {
    controller->unobserve(observer_);
    controller->onNeedsAttention = nullptr;
  });
  // Stopping waits for the main queue, so it runs aside like start.
  queue_->runAside([this] { wiring_->stop(); });
}

void QtHostApp::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// QFontInfo gives the family actually resolved for the current font. The replacement keeps the
// current point size.
void chooseChineseFont() {
  const QFont current = QApplication::font();
  const QString family = QFontInfo(current).family();
  if (QFontDatabase::writingSystems(family).contains(QFontDatabase::TraditionalChinese)) return;
  QFont chinese(QStringLiteral("Noto Sans CJK TC"));
  chinese.setPointSizeF(current.pointSizeF());
  QApplication::setFont(chinese);
}

namespace {

// The X display Qt would use, checked before Qt aborts the process over a missing one.
bool displayReachable() {
  // A null display name makes xcb use DISPLAY.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  return ok;
}

}  // namespace

int runDesktopHost(int& argc, char** argv, HostWiring::Options options,
                   const sigset_t& stopSignals) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // An unset QT_QPA_PLATFORM, or one beginning with "xcb", means X11. Any other platform, such as
  // "wayland", skips the display check.
  const bool x11 = !platform || std::string_view(platform).starts_with("xcb");
  if (x11 && !displayReachable()) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is reported as unset. With ":0", the message reads cannot open the X
    // display ":0".
    if (display && !*display) display = nullptr;
    std::fprintf(stderr,
                 "ombrel-host: cannot open the X display %s%s%s: the window and tray item need "
                 "one. Run \"ombrel-host --headless\" to serve without a window (pairing cards "
                 "on the terminal).\n",
                 display ? "\"" : "", display ? display : "(DISPLAY is not set)",
                 display ? "\"" : "");
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Ombrel Remote");
  // Closing the window leaves the program running in the tray; quitting goes through quitRequested
  // or a signal.
  QApplication::setQuitOnLastWindowClosed(false);
  chooseChineseFont();

  // SIGINT, SIGTERM and SIGHUP end the program as the tray's quit does.
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  // The signalfd only reports signals that are blocked, which the caller guarantees for
  // stopSignals.
  QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [signalFd] {
    signalfd_siginfo info;
    // The descriptor is non-blocking, so this loop reads every pending signal and stops when the
    // descriptor is empty; that keeps the notifier from firing again for signals already handled.
    while (::read(signalFd, &info, sizeof info) > 0) {
    }
    QApplication::quit();
  });

  int status = 0;
  {
    // The inner scope destroys the host before the signal descriptor is closed and before
    // "stopped" is printed.
    QtHostApp host(std::move(options));
    QObject::connect(&host, &QtHostApp::quitRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    host.start();
    status = QApplication::exec();
    std::cout << "stopping" << std::endl;
    // Unhooks and stops the host once the loop has ended, whether the tray, the window or a signal
    // caused it.
    host.stop();
  }
  ::close(signalFd);
  std::cout << "stopped" << std::endl;
  return status;
}

}  // namespace ombrel
