// The main queue on Qt's loop, with the real clock: items posted from other threads, timers and
// socket completions run on the Qt thread while the loop only waits, and an idle loop is not
// woken at all.

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <thread>

#include "base/runtime.h"
#include "ui/app_fixture.h"

namespace ombrel::test {
namespace {

class AppMainQueueTest : public ::testing::Test {
 protected:
  AppMainQueueTest() {
    Runtime::Options options;
    options.threads = 2;
    options.mainContext = &queue.context();
    options.mainWakeup = [this] { queue.wakeup(); };
    runtime = std::make_unique<Runtime>(std::move(options));
  }
  ~AppMainQueueTest() override {
    queue.runAside([&] { runtime.reset(); });
  }

  QApplication& app = qtApp();
  QtMainQueue queue;
  std::unique_ptr<Runtime> runtime;
  const std::thread::id qtThread = std::this_thread::get_id();
};

TEST_F(AppMainQueueTest, PostsTimersAndSocketsRunOnTheQtThread) {
  auto main = runtime->mainQueue();
  std::atomic<int> ran{0};
  auto onQtThread = [&] {
    EXPECT_EQ(std::this_thread::get_id(), qtThread);
    EXPECT_TRUE(main->isCurrent());
    ++ran;
  };
  // From a pool queue, and from a plain thread.
  runtime->makeQueue("test.other")->post([&] { main->post(onQtThread); });
  std::thread([&] { main->post(onQtThread); }).join();
  // A timer of the main queue: Asio's own wait, armed from the Qt thread.
  main->post([&] { main->after(0.05, onQtThread); });
  // A socket read on the main queue, completed by a write from elsewhere.
  asio::ip::tcp::acceptor acceptor(runtime->context(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket writer(runtime->context());
  writer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket reader(main->executor());
  acceptor.accept(reader);
  char byte = 0;
  reader.async_read_some(asio::buffer(&byte, 1), [&](std::error_code error, std::size_t) {
    EXPECT_FALSE(error);
    onQtThread();
  });
  QTest::qWait(20);
  asio::write(writer, asio::buffer("x", 1));

  EXPECT_TRUE(until([&] { return ran == 4; }));
  EXPECT_EQ(byte, 'x');
}

TEST_F(AppMainQueueTest, AnIdleLoopIsNotWoken) {
  runtime->mainQueue()->post([] {});
  ASSERT_TRUE(until([&] { return queue.wakeups() > 0; }));
  QTest::qWait(50);
  const auto settled = queue.wakeups();
  QTest::qWait(300);
  EXPECT_EQ(queue.wakeups(), settled);
  // A timer far off wakes nothing either until it is due.
  runtime->mainQueue()->post([&] { runtime->mainQueue()->after(3600, [] {}); });
  QTest::qWait(50);
  const auto armed = queue.wakeups();
  QTest::qWait(300);
  EXPECT_EQ(queue.wakeups(), armed);
}

TEST_F(AppMainQueueTest, CallAndRunAsideFinishFromTheQtThread) {
  auto main = runtime->mainQueue();
  EXPECT_EQ(queue.call(*main, [&] { return main->isCurrent(); }), true);
  // A blocking sync onto the main queue, which only this thread drives.
  int value = 0;
  queue.runAside([&] { value = main->sync([] { return 7; }); });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(queue.runAside([] { throw std::runtime_error("aside"); }), std::runtime_error);
}

}  // namespace
}  // namespace ombrel::test
