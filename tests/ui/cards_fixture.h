#pragma once

// The desktop interface's cards on a HostController with fake desktop services, arranged as in
// the program: the controller's main queue runs on the Qt thread (the test's), which drives it
// between Qt's events (pump). A QApplication for the whole binary, on a private Xvfb.
// The owner-input guard reads a record the test writes (remote input "happened" when the test
// adds an event) on a clock of the test's own.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/input/owner_input_guard.h"
#include "Ombrel_Remote_Host/platform/fake/fake_bonjour_advertiser.h"
#include "Ombrel_Remote_Host/platform/fake/fake_login_item.h"
#include "Ombrel_Remote_Host/platform/fake/fake_power_manager.h"
#include "Ombrel_Remote_Host/platform/fake/fake_screen_lock.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "host/controller_fakes.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

namespace ombrel::test {

// The binary's QApplication on an X server of its own, gone (in that order) after the last test.
class QtOnXvfb : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<XvfbServer>("1280x800x24");
    ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
  }
  static const std::string& display() { return instance->server_->display(); }

  static inline QtOnXvfb* instance = nullptr;

 private:
  int argc_ = 1;
  char name_[16] = "cards_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<QApplication> app_;
};

inline const bool qtOnXvfbRegistered = [] {
  QtOnXvfb::instance = new QtOnXvfb;
  ::testing::AddGlobalTestEnvironment(QtOnXvfb::instance);
  return true;
}();

class CardsTest : public ::testing::Test {
 protected:
  CardsTest() {
    Runtime::Options options;
    options.threads = 2;
    options.clock = clock;
    options.mainContext = &mainContext;
    runtime = std::make_unique<Runtime>(options);
    factory = std::make_shared<FakeSessionFactory>(runtime->mainQueue());
    HostController::Dependencies deps;
    deps.runtime = runtime.get();
    deps.power = std::make_shared<FakePowerManager>();
    deps.screenLock = screenLock;
    deps.loginItem = std::make_shared<FakeLoginItem>();
    deps.advertiser = std::make_shared<FakeBonjourAdvertiser>();
    deps.sessions = factory;
    deps.listenerPort = 0;
    deps.hostName = "Test Host";
    deps.interfaces = [] { return std::optional(std::vector<InterfaceAddress>{}); };
    deps.permissions = [] { return DesktopPermissions{}; };
    controller = onMain([&] { return HostController::create(std::move(deps)); });
    // Well past zero, as the steady clock is on a running machine.
    guardClock.advance(100);
  }

  ~CardsTest() override {
    onMain([&] { controller->shutdown(); });
    pump();
    controller.reset();
    factory.reset();
    runtime.reset();
  }

  // Runs `work` as an item of the main queue, as the program's own code does.
  template <typename F>
  auto onMain(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(work));
    auto result = task.get_future();
    asio::post(runtime->mainQueue()->executor(), [&task] { task(); });
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pump();
    return result.get();
  }

  // What the program's loop does: main-queue items, then Qt's events.
  void pump() {
    mainContext.restart();
    mainContext.poll();
    QCoreApplication::processEvents();
    mainContext.restart();
    mainContext.poll();
  }

  // Moves the runtime's clock; its timers post to the main queue, which this thread runs.
  void advance(double seconds) {
    auto done = std::async(std::launch::async, [&] { clock->advance(seconds); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pump();
    pump();
  }

  // Remote input that happened just now on the guard's clock.
  void remoteInput() {
    record->add({.kind = InjectedEvent::Kind::buttonPress, .detail = 1, .time = guardClock.now()});
  }
  // Long enough after the last remote input for the owner's clicks to count.
  void remoteInputStops() { guardClock.advance(OwnerInputGuard::quietPeriod + 0.1); }

  // A pairing that waits for the owner, as the registry hands it over.
  std::shared_ptr<FakeLiveSession> requestPairing(std::string code,
                                                  std::optional<double> grantSeconds = {}) {
    auto session = std::make_shared<FakeLiveSession>(runtime->mainQueue(), "192.0.2.7",
                                                     CorvaneAccess::Token{});
    session->asked = true;
    session->setGrantSeconds(grantSeconds);
    onMain([&] { controller->requestApproval(session, std::move(code)); });
    return session;
  }

  TempHome home;
  asio::io_context mainContext;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<FakeSessionFactory> factory;
  std::shared_ptr<FakeScreenLock> screenLock = std::make_shared<FakeScreenLock>();
  std::shared_ptr<HostController> controller;

  ManualClock guardClock;
  std::shared_ptr<InjectionRecord> record = std::make_shared<InjectionRecord>();
  OwnerInputGuard ownerGuard{record, guardClock};
  ClickGuard guard{ownerGuard};
};

}  // namespace ombrel::test
