#include "Ombrel_Remote_Host/ui/qt_main_queue.h"

namespace ombrel {

struct QtMainQueue::State {
  asio::io_context context{1};
};

QtMainQueue::QtMainQueue(QObject* parent) : QObject(parent), state_(std::make_unique<State>()) {}

QtMainQueue::~QtMainQueue() = default;

asio::io_context& QtMainQueue::context() { return state_->context; }

void QtMainQueue::drain() {
  state_->context.restart();
  state_->context.poll();
}

}  // namespace ombrel
