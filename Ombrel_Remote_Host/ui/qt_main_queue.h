#pragma once

// The host's main queue on Qt's event loop. The Runtime is made with `context()` as its
// `Options::mainContext` and `wakeup()` as its `Options::mainWakeup`: whatever is posted to the
// main queue then runs on the Qt thread, and the loop sleeps while there is nothing to run.
//
// Two descriptors wake the loop, each through a QSocketNotifier:
//   - an eventfd rung by `wakeup()` whenever an item is posted to the main queue (any thread);
//   - the io_context's own reactor (its epoll descriptor), which becomes readable when a timer
//     of the main queue expires (Asio arms its timerfd) or a socket it waits on is ready.
// Either one makes the loop `drain()` the context: run what is ready, and return.
//
// `call` runs work on the main queue from the Qt thread outside any queue item (startup,
// shutdown) and waits for it, turning the context itself meanwhile: a plain `sync` from the
// thread that drives the context could never finish.
//
// Threading: construct, destroy, `drain` and `call` on the Qt thread; `wakeup` from any thread.

#include <asio/io_context.hpp>

#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/serial_queue.h"

class QSocketNotifier;

namespace ombrel {

class QtMainQueue : public QObject {
  Q_OBJECT
 public:
  explicit QtMainQueue(QObject* parent = nullptr);
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  asio::io_context& context() { return context_; }
  // Any thread.
  void wakeup();
  // Runs every handler that is ready now, the reactor's included.
  void drain();
  // Number of times the loop woke up to drain (for the idle measurement).
  std::uint64_t wakeups() const { return wakeups_; }

  // Runs `work` on a thread of its own and waits for it, turning the context meanwhile: for
  // calls that wait for the main queue (building and stopping the host).
  void runAside(const std::function<void()>& work);

  // Runs `work` on `queue` (which lives on this context) and returns its result.
  template <typename F>
  std::invoke_result_t<F> call(SerialQueue& queue, F&& work) {
    using R = std::invoke_result_t<F>;
    if (queue.isCurrent()) return std::forward<F>(work)();
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;
    queue.post([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          result.emplace(true);
        } else {
          result.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
        result.emplace();
      }
    });
    turnUntil([&] { return result.has_value() || error; });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

 private:
  template <typename P>
  void turnUntil(P done) {
    ++depth_;
    while (!done()) {
      context_.restart();
      context_.run_one();
    }
    --depth_;
  }

  asio::io_context context_;
  int wakeFd_ = -1;
  QSocketNotifier* wakeNotifier_ = nullptr;
  QSocketNotifier* reactorNotifier_ = nullptr;
  std::uint64_t wakeups_ = 0;
  int depth_ = 0;  // nested drains: a handler that spins a nested Qt loop (a modal dialog)
};

}  // namespace ombrel
