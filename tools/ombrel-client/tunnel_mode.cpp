#include "tunnel_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "CorvaneVPN/vpn_endpoint.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_records.h"
#include "CorvaneVPN/vpn_secret_store.h"
#include "CorvaneVPN/vpn_tunnel_controller.h"
#include "CorvaneVPN/vpn_tunnel_plan.h"
#include "OmbrelKit/crypto/x25519.h"
#include "OmbrelKit/nv_json.h"
#include "base/blocking_worker.h"
#include "base/serial_queue.h"
#include "base/timer.h"

namespace ombrel {
namespace {

// "HOST:PORT" or "[v6]:PORT" as a WireGuard endpoint, written the way the host's manager reads
// it; nothing when it is not one a tunnel could use.
std::optional<std::string> endpointText(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, port);
  if (error != std::errc() || end != last) return std::nullopt;
  try {
    return VPNEndpoint(host, port).wireGuardValue();
  } catch (const VPNError&) {
    return std::nullopt;
  }
}

std::string describeError(const std::exception& error) {
  const std::string text = error.what();
  return text.empty() ? "error" : text;
}

}  // namespace

TunnelMode::TunnelMode(Config config)
    : config_(std::move(config)),
      worker_(std::make_shared<BlockingWorker>(
          BlockingWorker::Options{.threads = 1, .maxBacklog = 16})) {}

TunnelMode::~TunnelMode() {
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (reader_.joinable()) reader_.join();
  if (wake_[0] >= 0) ::close(wake_[0]);
  worker_->stop();
}

bool TunnelMode::parseArgument(int argc, char** argv, int& i, std::shared_ptr<ClientMode>& mode,
                               bool& good) {
  const std::string arg = argv[i];
  if (arg != "--tunnel" && arg != "--tunnel-endpoint" && arg != "--tunnel-listen-port") {
    return false;
  }
  auto* tunnel = dynamic_cast<TunnelMode*>(mode.get());
  if (!tunnel) {
    // Another mode already owns the session: one mode per run.
    if (mode) {
      good = false;
      return true;
    }
    mode = std::make_shared<TunnelMode>(Config());
    tunnel = static_cast<TunnelMode*>(mode.get());
  }
  Config& c = tunnel->config_;
  good = true;
  if (arg == "--tunnel") return true;
  good = i + 1 < argc;
  if (!good) return true;
  const std::string value = argv[++i];
  if (arg == "--tunnel-endpoint") {
    c.endpoint = value == "-" ? std::optional<std::string>("-") : endpointText(value);
    good = c.endpoint.has_value();
  } else {
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), c.listenPort);
    good = error == std::errc() && end == value.data() + value.size() && c.listenPort != 0;
  }
  return true;
}

std::int64_t TunnelMode::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             conn_->queue()->clock().wallNow().time_since_epoch())
      .count();
}

void TunnelMode::report(const std::string& state, const std::string& detail,
                        nlohmann::json fields) {
  fields["event"] = "tunnel";
  fields["state"] = state;
  fields["text"] = "tunnel: " + state + (detail.empty() ? "" : " " + detail);
  emit_(fields);
}

void TunnelMode::fail(const std::string& reason) {
  if (phase_ == Phase::failed || phase_ == Phase::ended) return;
  phase_ = Phase::failed;
  if (deadline_) deadline_->cancel();
  report("failed", reason);
  conn_->close();  // end() stops whatever was started
}

void TunnelMode::begin(std::shared_ptr<NVConnection> conn, Emit emit) {
  conn_ = std::move(conn);
  emit_ = std::move(emit);
  const auto hostKey = conn_->peerPublicKey();
  if (!hostKey) return fail("the host presented no key");
  struct Prepared {
    std::shared_ptr<VPNTunnelController> controller;
    std::shared_ptr<crypto::X25519PrivateKey> key;
    std::string error;
  };
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  auto config = config_;
  worker_->run(
      conn_->queue(),
      [config, hostKey = *hostKey]() -> Prepared {
        try {
          auto keychain = config.keychain ? config.keychain : openKeychain();
          auto system = config.system ? config.system : openTunnelSystem(keychain);
          auto controller = std::make_shared<VPNTunnelController>(VPNTunnelController::Options{
              .providerIdentifier = std::string(applicationIdentifier) + ".vpn",
              .accessGroup = accessGroup,
              .applicationIdentifier = applicationIdentifier,
              .system = std::move(system),
              .keychain = keychain,
              .timerQueue = nullptr});
          controller->reload();
          auto key = std::make_shared<crypto::X25519PrivateKey>(
              VPNSecretStore(keychain).ownerKey(hostKey, accessGroup));
          return {std::move(controller), std::move(key), {}};
        } catch (const std::exception& error) {
          return {nullptr, nullptr, describeError(error)};
        }
      },
      [weak](Prepared prepared) {
        auto self = weak.lock();
        if (!self) return;
        self->controller_ = std::move(prepared.controller);
        self->prepared(std::move(prepared.key), std::move(prepared.error));
      });
}

void TunnelMode::prepared(std::shared_ptr<crypto::X25519PrivateKey> key, std::string error) {
  if (phase_ != Phase::preparing) return;
  if (!error.empty()) return fail(error);
  key_ = std::move(key);
  try {
    activation_.emplace(*conn_->peerPublicKey(), key_->publicKey(), unixNow());
  } catch (const VPNError& refused) {
    return fail(describeError(refused));
  }
  phase_ = Phase::offered;
  conn_->sendJSON(MessageType::vpnActivate, activation_->request());
  // The activation refuses any offer after its deadline; nothing after it could succeed.
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  deadline_ = conn_->queue()->after(static_cast<double>(VPNActivation::lifetimeSeconds), [weak] {
    if (auto self = weak.lock(); self && self->phase_ == Phase::offered) {
      self->fail("no offer within " + std::to_string(VPNActivation::lifetimeSeconds) + " seconds");
    }
  });
}

bool TunnelMode::handle(MessageType type, const Bytes& body) {
  if (type == MessageType::vpnOffer) {
    offer(body);
    return true;
  }
  if (type == MessageType::vpnStatus) {
    statusMessage(body);
    return true;
  }
  return false;
}

void TunnelMode::offer(const Bytes& body) {
  auto offer = NVJSON::tryDecode<VPNPeerOffer>(body);
  if (!offer || !activation_) return;  // undecodable records are dropped
  std::optional<VPNTunnelPlan> plan;
  std::string refusal;
  try {
    // A verifier accepts once: a replayed or second offer is refused here, whatever it says.
    plan = activation_->accept(*offer, unixNow());
  } catch (const VPNError& error) {
    refusal = describeError(error);
  }
  if (phase_ != Phase::offered) {
    // The tunnel is configured (or failed) already: a later offer changes nothing.
    if (phase_ != Phase::ended) report("refused", refusal.empty() ? "unexpected offer" : refusal);
    return;
  }
  if (!plan) return fail(refusal);
  phase_ = Phase::starting;
  deadline_->cancel();
  struct Started {
    std::string error;
    std::string summary;
  };
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  worker_->run(
      conn_->queue(),
      [controller = controller_, key = key_, plan = *plan,
       listenPort = config_.listenPort]() -> Started {
        try {
          controller->prepareTest(plan, *key, listenPort);
          controller->startTest();
          // Starting may return before the tunnel runs; the caller hears "up" only once it does.
          const auto limit =
              std::chrono::steady_clock::now() + std::chrono::duration<double>(connectLimit);
          while (controller->status() != VPNConnectionStatus::connected) {
            if (std::chrono::steady_clock::now() > limit) {
              return {std::string("the tunnel is ") + describe(controller->status()), {}};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          std::string summary;
          try {
            summary = controller->runtimeSummary();
          } catch (const VPNError&) {
            // The summary is a courtesy of the tunnel; a tunnel without one still carries packets.
          }
          return {{}, std::move(summary)};
        } catch (const std::exception& error) {
          return {describeError(error), {}};
        }
      },
      [weak, plan = *plan](Started result) {
        auto self = weak.lock();
        if (!self || self->phase_ != Phase::starting) return;
        if (!result.error.empty()) return self->fail(result.error);
        self->phase_ = Phase::up;
        self->everUp_ = true;
        self->report("up", "local=" + plan.localAddress() + " peer=" + plan.peerAddress(),
                     {{"local", plan.localAddress()},
                      {"peer", plan.peerAddress()},
                      {"endpoint", plan.endpoint().wireGuardValue()}});
        if (!result.summary.empty()) self->report("summary", result.summary);
        self->started();
      });
}

void TunnelMode::started() {
  if (config_.endpoint == "-") {
    readEndpoints();
  } else if (config_.endpoint) {
    sendEndpoint(*config_.endpoint);  // the linger starts with the host's answer
  } else {
    lingerThenClose();
  }
}

void TunnelMode::sendEndpoint(const std::string& endpoint) {
  if (phase_ != Phase::up) return;
  endpointSent_ = true;
  conn_->sendJSON(MessageType::vpnEndpoint,
                  VPNEndpointUpdate{activation_->request().session, endpoint});
}

void TunnelMode::statusMessage(const Bytes& body) {
  auto status = NVJSON::tryDecode<VPNActivationStatus>(body);
  if (!status || !activation_ || status->session != activation_->request().session) return;
  if (phase_ == Phase::offered || phase_ == Phase::preparing) {
    // The host could not make an offer (its tunnel manager is missing or refused).
    if (!status->ok) fail(status->message);
    return;
  }
  if (phase_ != Phase::up) return;
  if (!status->ok) endpointFailed_ = true;
  report("status", std::string(status->ok ? "ok " : "failed ") + status->message,
         {{"ok", status->ok}});
  if (endpointSent_ && config_.endpoint != "-") lingerThenClose();
}

void TunnelMode::lingerThenClose() {
  if (linger_) return;
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  linger_ = conn_->queue()->after(config_.linger, [weak] {
    if (auto self = weak.lock()) self->conn_->close();
  });
}

void TunnelMode::readEndpoints() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail("cannot read standard input");
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  reader_ = std::thread([weak, queue = conn_->queue(), wake = wake_[0]] {
    std::string buffer;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;  // the mode is ending
      char chunk[512];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end of standard input ends the run.
        queue->post([weak] {
          if (auto self = weak.lock(); self && self->phase_ == Phase::up) self->conn_->close();
        });
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto newline = buffer.find('\n'); newline != std::string::npos;
           newline = buffer.find('\n')) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        queue->post([weak, line = std::move(line)] {
          auto self = weak.lock();
          if (!self) return;
          if (line.empty()) return self->sendEndpoint({});  // renew
          if (auto endpoint = endpointText(line)) return self->sendEndpoint(*endpoint);
          self->report("status", "failed not an endpoint: " + line, {{"ok", false}});
          self->endpointFailed_ = true;
        });
      }
    }
  });
}

void TunnelMode::end() {
  const bool wasStarted = phase_ == Phase::starting || phase_ == Phase::up || everUp_;
  if (phase_ != Phase::failed) phase_ = Phase::ended;
  if (deadline_) deadline_->cancel();
  if (linger_) linger_->cancel();
  if (wake_[1] >= 0) {
    ::close(wake_[1]);
    wake_[1] = -1;
  }
  if (reader_.joinable()) reader_.join();
  // The program exits right after this: the tunnel must be down first. The stop queues behind
  // a start still running, so a tunnel that comes up late is taken down too.
  if (!controller_) return;
  std::promise<std::string> stopped;
  auto result = stopped.get_future();
  const bool queued = worker_->post([controller = controller_, &stopped] {
    try {
      controller->stopTest();
      stopped.set_value({});
    } catch (const std::exception& error) {
      stopped.set_value(describeError(error));
    }
  });
  if (!queued) return;
  const std::string error = result.get();
  if (!wasStarted) return;
  if (error.empty()) {
    report("stopped", {});
  } else {
    report("failed", "stopping: " + error);
  }
}

int TunnelMode::status() const {
  return everUp_ && phase_ != Phase::failed && !endpointFailed_ ? ClientSession::ok
                                                                : ClientSession::tunnelFailed;
}

}  // namespace ombrel
