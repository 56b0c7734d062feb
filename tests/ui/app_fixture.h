#pragma once

// The main window on a HostController with the fake desktop services of the controller tests,
// the controller's main queue on Qt's loop as in the program. The test body runs on the Qt
// thread: it reads the controller through `onQt` (the main queue, turned here), and waits for
// the window with `until`, which keeps the loop turning.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>
#include <memory>

#include "Ombrel_Remote_Host/ui/host_app_window.h"
#include "Ombrel_Remote_Host/ui/qt_main_queue.h"
#include "host/controller_fixture.h"

namespace ombrel::test {

// One QApplication for the test binary; `platform` unless the environment names one.
inline QApplication& qtApp(const char* platform = "offscreen") {
  static QApplication* app = [platform] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", platform);
    static int argc = 1;
    static char name[] = "ombrel-ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

template <typename P>
bool until(P predicate, int limitMs = 10000) {
  QDeadlineTimer deadline(limitMs);
  while (!predicate()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(5);
  }
  return true;
}

class AppWindowFixture : public ControllerFixture {
 protected:
  AppWindowFixture() {
    qtApp();
    queue = std::make_unique<QtMainQueue>();
    // The base made its runtime on the pool: this one's main queue is the Qt loop's.
    factory.reset();
    runtime.reset();
    Runtime::Options options;
    options.threads = 3;
    options.clock = clock;
    options.mainContext = &queue->context();
    options.mainWakeup = [q = queue.get()] { q->wakeup(); };
    runtime = std::make_unique<Runtime>(std::move(options));
    factory = std::make_shared<FakeSessionFactory>(runtime->mainQueue());
  }

  ~AppWindowFixture() override {
    window.reset();
    queue->drain();
    if (controller) {
      queue->runAside([&] {
        controller->shutdown();
        onMain([&] { controller->unobserve(observer); });
      });
      controller.reset();
    }
    factory.reset();
    queue->runAside([&] { runtime.reset(); });
    queue.reset();
  }

  void startWindow() {
    queue->runAside([&] { startController(); });
    window = std::make_unique<HostAppWindow>(controller);
    ASSERT_TRUE(until([&] { return !label("headline")->text().isEmpty(); }));
  }

  template <typename F>
  auto onQt(F&& work) {
    return queue->call(*runtime->mainQueue(), std::forward<F>(work));
  }

  std::shared_ptr<FakeLiveSession> session(std::string remoteIP) {
    const auto token = onQt([&] { return controller->access().token(); });
    return std::make_shared<FakeLiveSession>(runtime->mainQueue(), std::move(remoteIP), token);
  }

  template <typename W = QWidget>
  W* find(const char* name) {
    W* widget = window->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QLabel* label(const char* name) { return find<QLabel>(name); }

  std::unique_ptr<QtMainQueue> queue;
  std::unique_ptr<HostAppWindow> window;
};

}  // namespace ombrel::test
