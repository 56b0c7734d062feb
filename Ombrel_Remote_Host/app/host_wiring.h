#pragma once

// The host's controller with the desktop's real services, built the same way for both front
// ends (the terminal of `--headless` and the desktop interface): the runtime, logind and
// ScreenSaver over D-Bus, Avahi, XDG autostart, the X11 privacy screen and displays, the relay
// client, the router port mapper, the ICE upgrade of sessions, the guard of owner-only answers,
// and the session factory with the installers of the components sessions use.
//
// Lifetime: start() once, stop() once (also run by the destructor). Threading: start() and
// stop() wait for the main queue, so they must not run on it, nor on the thread that drives
// it (the desktop interface runs them beside its loop); the rest from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OmbrelKit/device_identity.h"
#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/controller/host_session_factory.h"
#include "Ombrel_Remote_Host/ice/session_ice.h"
#include "Ombrel_Remote_Host/input/owner_input_guard.h"
#include "Ombrel_Remote_Host/reachability/relay_client.h"
#include "base/runtime.h"

namespace ombrel {

class HostWiring {
 public:
  struct Options {
    std::uint16_t port = 47800;  // 0: any free port
    // The identity the program loaded (and showed); without one it is loaded here.
    std::optional<DeviceIdentity> identity;
    // Overrides the stored relay setting for this run (same syntax); not stored.
    std::optional<std::string> relayAddress;
    // The loop that drives the main queue (Runtime::Options); none: the pool does.
    asio::io_context* mainContext = nullptr;
    std::function<void()> mainWakeup;
  };
  // Gives a new session the handlers of a component (streaming, input, ...), before it starts.
  using SessionInstaller = std::function<void(const std::shared_ptr<HostSession>&)>;

  explicit HostWiring(Options options);
  ~HostWiring();
  HostWiring(const HostWiring&) = delete;
  HostWiring& operator=(const HostWiring&) = delete;

  Runtime& runtime() { return *runtime_; }
  // The desktop's power and lock services, shared with the components sessions install.
  const std::shared_ptr<PowerManager>& powerManager() const { return power_; }
  const std::shared_ptr<ScreenLock>& screenLock() const { return screenLock_; }

  // Before start().
  void addSessionInstaller(SessionInstaller installer);

  // Builds the services and the controller; the listener starts serving right away.
  void start();
  // Closes every session, withdraws the advertisement, releases the keep-awake lock and turns
  // the privacy screen off. True the first time.
  bool stop();

  // After start().
  const std::shared_ptr<HostController>& controller() const { return controller_; }
  OwnerInputGuard& guard() { return *guard_; }
  const DeviceIdentity& identity() const { return *options_.identity; }

 private:
  Options options_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<PowerManager> power_;
  std::shared_ptr<ScreenLock> screenLock_;
  std::vector<SessionInstaller> installers_;
  std::shared_ptr<HostSessionFactory> factory_;
  std::shared_ptr<RelayClient> relay_;
  std::shared_ptr<HostController> controller_;
  std::shared_ptr<ICEServices> ice_;
  std::unique_ptr<OwnerInputGuard> guard_;
  bool stopped_ = false;
};

}  // namespace ombrel
