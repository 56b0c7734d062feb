#include "Ombrel_Remote_Host/app/host_wiring.h"

#include <mutex>
#include <utility>

#include "OmbrelKit/nv_connection.h"
#include "OmbrelKit/nv_protocol.h"

#include "Ombrel_Remote_Host/platform/platform_backends.h"
#include "Ombrel_Remote_Host/reachability/port_mapper_service.h"
#include "Ombrel_Remote_Host/screen/displays.h"
#include "Ombrel_Remote_Host/screen/privacy_screen.h"

namespace ombrel {
namespace {

// The controller as the ICE services reach it: sessions may start before create() returns, and
// the controller goes before the services do.
struct ControllerLink {
  std::mutex lock;
  std::weak_ptr<HostController> controller;

  std::shared_ptr<HostController> get() {
    std::lock_guard guard(lock);
    return controller.lock();
  }
  void set(const std::shared_ptr<HostController>& value) {
    std::lock_guard guard(lock);
    controller = value;
  }
};

std::unique_ptr<Runtime> makeRuntime(HostWiring::Options& options) {
  Runtime::Options runtime;
  runtime.mainContext = options.mainContext;
  runtime.mainWakeup = std::move(options.mainWakeup);
  return std::make_unique<Runtime>(std::move(runtime));
}

}  // namespace

HostWiring::HostWiring(Options options)
    : options_(std::move(options)),
      runtime_(makeRuntime(options_)),
      power_(openPowerManager(runtime_->sharedClock())),
      screenLock_(openScreenLock()) {}

HostWiring::~HostWiring() {
  stop();
  // Sessions and their connections live on the runtime's io_context: they go first.
  controller_.reset();
  ice_.reset();
  relay_.reset();
  factory_.reset();
  // The installers may hold the services sessions used; they still need the runtime's queues.
  installers_.clear();
  guard_.reset();
  runtime_.reset();
}

void HostWiring::addSessionInstaller(SessionInstaller installer) {
  installers_.push_back(std::move(installer));
}

void HostWiring::start() {
  factory_ = std::make_shared<HostSessionFactory>(*runtime_);
  auto link = std::make_shared<ControllerLink>();
  ice_ = ICEServices::create({
      .runtime = runtime_.get(),
      .stunServers =
          [link] {
            auto controller = link->get();
            return controller ? NVProtocol::stunServers(controller->lockedRelayAddress())
                              : std::vector<std::string>{};
          },
      .promote =
          [link](std::shared_ptr<NVConnection> conn, Bytes key, CorvaneAccess::Token token) {
            if (auto controller = link->get()) {
              controller->acceptICE(std::move(conn), std::move(key), token);
            } else {
              conn->close();
            }
          },
  });
  factory_->onCreated = [installers = installers_,
                         ice = ice_](const std::shared_ptr<HostSession>& session) {
    for (const auto& install : installers) install(session);
    ice->install(session);
  };
  // Every session's injector writes the process's record; the owner's prompts read it through
  // the guard.
  guard_ = std::make_unique<OwnerInputGuard>(InjectionRecord::shared(), runtime_->clock());

  HostController::Dependencies deps;
  deps.runtime = runtime_.get();
  deps.power = power_;
  deps.screenLock = screenLock_;
  deps.loginItem = openLoginItem();
  deps.advertiser = openBonjourAdvertiser(HostController::machineHostName());
  deps.sessions = factory_;
  deps.setPrivacyScreen = [](bool on) { PrivacyScreen::shared().set(on); };
  deps.displays = [] { return Displays::all(); };
  deps.listenerPort = options_.port;
  // The relay proves the identity the controller serves: load it once for both.
  if (!options_.identity) options_.identity = DeviceIdentity::loadOrCreate("host");
  deps.identity = options_.identity;
  relay_ = RelayClient::create(*runtime_, options_.identity);
  deps.relay = relay_;
  deps.relayAddress = options_.relayAddress;
  deps.portMapper =
      std::make_shared<PortMapperService>(PortMapper::Endpoints{}, runtime_->sharedClock());
  controller_ = HostController::create(std::move(deps));
  link->set(controller_);
}

bool HostWiring::stop() {
  if (!controller_ || stopped_) return false;
  stopped_ = true;
  controller_->shutdown();
  relay_->shutdown();
  PrivacyScreen::shared().set(false);
  return true;
}

}  // namespace ombrel
