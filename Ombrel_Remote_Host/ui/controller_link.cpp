/*
 * Routes a widget's calls into the host controller on the controller's main queue: inline when
 * already there, posted otherwise, and dropped once the owner object or the controller is gone.
 * observe registers its observer through run and keeps the token, which the destructor hands back
 * to unobserve on the main queue.
 */
#include "Ombrel_Remote_Host/ui/controller_link.h"

#include <utility>

namespace ombrel {

ControllerLink::ControllerLink(HostController& controller, QObject* owner)
    : controller_(controller), weak_(controller.weak_from_this()), owner_(owner) {}

ControllerLink::~ControllerLink() {
  // The token keeps its initial 0 while observe never ran, so there is nothing to remove.
  if (*token_ == 0) return;
  auto weak = weak_;
  auto unobserve = [weak, token = *token_] {
    if (auto controller = weak.lock()) controller->unobserve(token);
  };
  if (auto controller = weak_.lock()) {
    if (controller->mainQueue().isCurrent()) {
      unobserve();
    } else {
      controller->mainQueue().post(std::move(unobserve));
    }
  }
}

void ControllerLink::run(std::function<void()> work) {
  auto controller = weak_.lock();
  if (!controller) return;
  if (controller->mainQueue().isCurrent()) {
    if (owner_) work();
    return;
  }
  controller->mainQueue().post([weak = weak_, owner = owner_, work = std::move(work)] {
    if (owner && weak.lock()) work();
  });
}

void ControllerLink::observe(std::function<void(HostField)> changed) {
  run([this, changed = std::move(changed)] {
    *token_ = controller_.observe([owner = owner_, changed](HostField field) {
      if (owner) changed(field);
    });
  });
}

}  // namespace ombrel
