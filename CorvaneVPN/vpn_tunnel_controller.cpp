#include "CorvaneVPN/vpn_tunnel_controller.h"

#include <utility>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_secret_store.h"
#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "CorvaneVPN/vpn_tunnel_plan.h"
#include "OmbrelKit/port_mapping.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/serial_queue.h"

namespace ombrel {
namespace {

bool isForProvider(const VPNTunnelConfiguration& configuration, std::string_view provider) {
  return configuration.protocol && configuration.protocol->providerBundleIdentifier == provider;
}

// One answer to a provider query: the provider's reply and the time limit race to finish it,
// and only the first counts.
class VPNProviderReply {
 public:
  void finish(std::optional<Bytes> data) {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(data);
    finished_.notify_all();
  }

  std::optional<Bytes> wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return outcome_.has_value(); });
    return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::optional<std::optional<Bytes>> outcome_;
};

}  // namespace

const char* describe(VPNConnectionStatus status) {
  switch (status) {
    case VPNConnectionStatus::invalid:
      return "invalid";
    case VPNConnectionStatus::disconnected:
      return "disconnected";
    case VPNConnectionStatus::connecting:
      return "connecting";
    case VPNConnectionStatus::connected:
      return "connected";
    case VPNConnectionStatus::reasserting:
      return "reasserting";
    case VPNConnectionStatus::disconnecting:
      return "disconnecting";
  }
  return "invalid";
}

VPNTunnelProtocol VPNTunnelProfile::prepare(std::string_view applicationIdentifier,
                                            std::string_view providerBundleIdentifier,
                                            ByteView secretReference) {
  if (applicationIdentifier.empty() ||
      providerBundleIdentifier != std::string(applicationIdentifier) + ".vpn" ||
      secretReference.empty()) {
    throw VPNError::invalidConfiguration();
  }
  VPNTunnelProtocol protocol;
  protocol.providerBundleIdentifier = providerBundleIdentifier;
  protocol.serverAddress = serverAddress;
  protocol.passwordReference.assign(secretReference.begin(), secretReference.end());
  protocol.disconnectOnSleep = false;
  protocol.includeAllNetworks = false;
  return protocol;
}

std::string VPNTunnelProfile::description(std::string_view providerIdentifier) {
  return providerIdentifier.find("labvpn") != std::string_view::npos ? "Corvane VPN Lab"
                                                                     : "Corvane VPN";
}

VPNTunnelController::VPNTunnelController(Options options) : options_(std::move(options)) {
  if (options_.applicationIdentifier.empty() ||
      options_.providerIdentifier != options_.applicationIdentifier + ".vpn" ||
      options_.accessGroup.empty() || !options_.system || !options_.keychain) {
    throw VPNError::invalidConfiguration();
  }
  timerQueue_ =
      options_.timerQueue ? options_.timerQueue : Runtime::shared().makeQueue("ombrel.vpn.reply");
}

VPNTunnelController::~VPNTunnelController() = default;

std::optional<VPNTunnelConfiguration> VPNTunnelController::held() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

VPNConnectionStatus VPNTunnelController::status() const {
  auto manager = held();
  if (!manager) return VPNConnectionStatus::invalid;
  return options_.system->status(manager->identifier);
}

bool VPNTunnelController::hasConfiguration() const { return held().has_value(); }

void VPNTunnelController::reload() {
  std::shared_future<void> loading;
  std::optional<std::promise<void>> mine;
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    if (loading_) {
      loading = *loading_;
    } else {
      mine.emplace();
      loading = mine->get_future().share();
      loading_ = loading;
    }
  }
  if (!mine) {
    // The first caller's outcome. Each caller throws an error object of its own: one shared
    // between threads would be read by one while another releases it.
    try {
      loading.get();
    } catch (const VPNError& error) {
      throw VPNError(error);
    }
    return;
  }
  try {
    auto all = options_.system->loadAll();
    std::vector<VPNTunnelConfiguration> matching;
    for (auto& configuration : all) {
      if (isForProvider(configuration, options_.providerIdentifier)) {
        matching.push_back(std::move(configuration));
      }
    }
    {
      std::lock_guard lock(mutex_);
      loading_.reset();
      if (matching.size() >= 2) throw VPNError::invalidConfiguration();
      if (!loaded_) {
        manager_ = matching.empty() ? std::nullopt : std::optional(std::move(matching.front()));
        loaded_ = true;
      }
    }
    mine->set_value();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      loading_.reset();
    }
    try {
      throw;
    } catch (const VPNError& error) {
      mine->set_exception(std::make_exception_ptr(VPNError(error)));
    } catch (...) {
      mine->set_exception(std::current_exception());
    }
    throw;
  }
}

void VPNTunnelController::prepareTest(const VPNTunnelPlan& plan,
                                      const crypto::X25519PrivateKey& privateKey,
                                      std::uint16_t listenPort) {
  std::lock_guard operation(operationMutex_);
  reload();
  VPNTunnelConfiguration configuration = held().value_or(VPNTunnelConfiguration{});
  if (!configuration.identifier.empty()) {
    auto status = options_.system->status(configuration.identifier);
    if (status != VPNConnectionStatus::invalid && status != VPNConnectionStatus::disconnected) {
      throw VPNError::unavailable();
    }
  }
  std::optional<Bytes> previousSecret;
  if (configuration.protocol) previousSecret = configuration.protocol->passwordReference;

  VPNSecretStore secrets(options_.keychain);
  Bytes reference = secrets.save(VPNStoredTunnel(plan, privateKey, listenPort).encodedSecret(),
                                 options_.accessGroup);
  auto discardNew = [&] {
    try {
      secrets.remove(reference);
    } catch (const std::exception&) {
      // The item is orphaned but holds nothing the saved configuration points at.
    }
  };
  try {
    configuration.protocol = VPNTunnelProfile::prepare(options_.applicationIdentifier,
                                                       options_.providerIdentifier, reference);
    configuration.protocol->providerConfiguration = {
        {std::string(VPNTunnelProfile::labAccessGroupKey), options_.accessGroup}};
    configuration.localizedDescription = VPNTunnelProfile::description(options_.providerIdentifier);
    configuration.enabled = true;
    configuration.onDemandEnabled = false;
    options_.system->save(configuration);
  } catch (...) {
    discardNew();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    manager_ = configuration;
  }
  if (previousSecret && !previousSecret->empty() && *previousSecret != reference) {
    try {
      secrets.remove(*previousSecret);
    } catch (const std::exception& error) {
      log::line(std::string("Corvane VPN: the replaced secret could not be removed: ") +
                error.what());
    }
  }
}

void VPNTunnelController::startTest() {
  std::lock_guard operation(operationMutex_);
  auto manager = held();
  if (!manager) throw VPNError::unavailable();
  auto current = options_.system->reload(manager->identifier);
  {
    std::lock_guard lock(mutex_);
    manager_ = current;
  }
  if (!isForProvider(current, options_.providerIdentifier) ||
      current.protocol->includeAllNetworks) {
    throw VPNError::invalidConfiguration();
  }
  options_.system->start(current);
}

void VPNTunnelController::stopTest() {
  std::lock_guard operation(operationMutex_);
  auto manager = held();
  if (manager && isForProvider(*manager, options_.providerIdentifier)) {
    options_.system->stop(manager->identifier);
  }
}

std::string VPNTunnelController::runtimeSummary() { return query(0x00, runtimeSummaryLimit); }

std::string VPNTunnelController::discoverEndpoint() { return query(0x01, endpointLimit); }

std::string VPNTunnelController::query(std::uint8_t message, double limit) {
  auto manager = held();
  if (!manager || !manager->protocol ||
      options_.system->status(manager->identifier) != VPNConnectionStatus::connected) {
    throw VPNError::unavailable();
  }
  auto reply = std::make_shared<VPNProviderReply>();
  auto timer = timerQueue_->after(limit, [reply] { reply->finish(std::nullopt); });
  const std::uint8_t bytes[] = {message};
  if (!options_.system->sendProviderMessage(
          manager->identifier, bytes,
          [reply](std::optional<Bytes> answer) { reply->finish(std::move(answer)); })) {
    reply->finish(std::nullopt);
  }
  auto answer = reply->wait();
  timer->cancel();
  if (!answer || answer->empty() || answer->size() > maxAnswerBytes) throw VPNError::unavailable();
  if (!PortMapping::isUTF8(*answer)) throw VPNError::unavailable();
  return toString(*answer);
}

}  // namespace ombrel
