#include "Ombrel_Remote_Host/ui/qt_main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/detail/reactor.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace ombrel {
namespace {

// Asio has no public accessor for its reactor's descriptor. An explicit instantiation may name
// a private member, which is the one standard way to read it; a different Asio layout fails to
// compile here instead of misbehaving.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the Qt main queue expects Asio's epoll reactor");
struct EpollFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type member(EpollFd);
};
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;

int reactorDescriptor(asio::io_context& context) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  reactor.init_task();
  return reactor.*member(EpollFd{});
}

}  // namespace

QtMainQueue::QtMainQueue(QObject* parent) : QObject(parent) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
  wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
  connect(wakeNotifier_, &QSocketNotifier::activated, this, [this] {
    std::uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    drain();
  });
  const int epollFd = reactorDescriptor(context_);
  if (epollFd >= 0) {
    reactorNotifier_ = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
    connect(reactorNotifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  }
}

QtMainQueue::~QtMainQueue() {
  delete wakeNotifier_;
  delete reactorNotifier_;
  // What is still queued is dropped with the context, as the pool drops it at its end.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void QtMainQueue::wakeup() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop; nothing is lost when the write fails.
  (void)!::write(wakeFd_, &one, sizeof one);
}

void QtMainQueue::runAside(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  // Keeps run_one() waiting in the reactor (not returning at once) while nothing is queued.
  auto guard = asio::make_work_guard(context_);
  std::thread aside([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    asio::post(context_, [] {});
  });
  turnUntil([&] { return done.load(); });
  aside.join();
  if (error) std::rethrow_exception(error);
}

void QtMainQueue::drain() {
  // A modal dialog opened from a queue item runs a nested loop: the outer drain is still
  // inside that item, so the queue's strand is busy and its items wait for the outer drain.
  if (depth_ > 0) return;
  ++wakeups_;
  ++depth_;
  // Level-triggered: while a handler runs a nested loop the reactor's events stay unread, and
  // the notifier would fire over and over.
  if (reactorNotifier_) reactorNotifier_->setEnabled(false);
  context_.restart();
  context_.poll();
  if (reactorNotifier_) reactorNotifier_->setEnabled(true);
  --depth_;
}

}  // namespace ombrel
