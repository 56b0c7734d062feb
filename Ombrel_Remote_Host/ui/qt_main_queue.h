#pragma once

// The host's main queue on Qt's event loop. The Runtime is given `context()` as its
// `Options::mainContext`; whatever is posted to the main queue then runs on the Qt thread.
//
// No busy polling: an eventfd is the context's doorbell. Posting work rings it through a
// wrapping executor-independent hook (the work counter of the context's scheduler), and a
// QSocketNotifier on the eventfd runs `poll()` when it rings. Timers of the main queue are asio
// waits on the same context; a single-shot QTimer is armed for the earliest deadline the context
// reports, so the loop sleeps until there is something to do.
//
// Threading: construct, destroy and drive on the Qt thread; the context may be posted to from
// any thread.

#include <asio/io_context.hpp>

#include <QObject>
#include <memory>

namespace ombrel {

class QtMainQueue : public QObject {
  Q_OBJECT
 public:
  explicit QtMainQueue(QObject* parent = nullptr);
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  asio::io_context& context();
  // Runs what is ready now (also what the doorbell announced).
  void drain();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel
