#pragma once

// A widget's line to the controller. The controller lives on the main queue, which Qt's loop
// drives (QtMainQueue), but a widget's event handler is not a main-queue item: it may not touch
// the controller directly. `run` does the work at once from a main-queue item (an observer call,
// an earlier `run`) and otherwise posts it; posted work runs on the Qt thread moments later.
// Work and observer calls are dropped once the owner widget is gone, or the controller.
//
// Threading: the Qt thread, which is the thread the main queue's items run on.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "Ombrel_Remote_Host/controller/host_controller.h"

namespace ombrel {

class ControllerLink {
 public:
  // `owner` guards every call; `controller` must be alive now.
  ControllerLink(HostController& controller, QObject* owner);
  ~ControllerLink();
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  HostController& controller() const { return controller_; }

  void run(std::function<void()> work);
  // Calls `changed` with each published change while the owner lives.
  void observe(std::function<void(HostField)> changed);

 private:
  HostController& controller_;
  const std::weak_ptr<HostController> weak_;
  const QPointer<QObject> owner_;
  const std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace ombrel
