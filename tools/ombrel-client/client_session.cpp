#include "client_session.h"

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "CorvaneICE/gst_webrtc.h"
#include "CorvaneICE/ice_peer.h"
#include "OmbrelKit/nv_protocol.h"

namespace ombrel {

ClientSession::ClientSession(Options options, DeviceIdentity identity, HostPins& pins,
                             std::ostream& out, Runtime& runtime)
    : options_(std::move(options)),
      identity_(std::move(identity)),
      pins_(pins),
      out_(out),
      runtime_(runtime) {}

std::string ClientSession::address() const {
  // A relay's address is shared by every host behind it, so it identifies none of them.
  if (options_.viaRelay) return "relay " + DeviceIdentity::normalizeHostID(options_.expectedHostID);
  return options_.host + ":" + std::to_string(options_.port);
}

Bytes ClientSession::relayPreamble(const std::string& hostID) {
  auto line = nlohmann::json{{"role", "client"}, {"id", hostID}, {"v", 2}}.dump() + "\n";
  return Bytes(line.begin(), line.end());
}

void ClientSession::emit(const nlohmann::json& event) {
  // The relayed session, the ICE session and the ICE peer's queue may report at once.
  static std::mutex lock;
  std::lock_guard guard(lock);
  out_ << event.dump() << std::endl;
}

void ClientSession::start() {
  if (options_.transport) {
    conn_ = NVConnection::create(options_.transport, NVConnection::Role::client, identity_,
                                 std::nullopt, runtime_);
  } else {
    std::optional<Bytes> preamble;
    if (options_.viaRelay) preamble = relayPreamble(options_.expectedHostID);
    conn_ = NVConnection::create(TCPTransport::connect(options_.host, options_.port),
                                 NVConnection::Role::client, identity_, preamble, runtime_);
  }
  std::weak_ptr<ClientSession> weak = weak_from_this();
  conn_->onReady = [weak] {
    if (auto self = weak.lock()) self->ready();
  };
  conn_->onMessage = [weak](MessageType type, Bytes body) {
    if (auto self = weak.lock()) self->handle(type, body);
  };
  conn_->onClose = [weak](std::optional<NVError> error) {
    auto self = weak.lock();
    if (!self) return;
    if (self->iceSession_) {
      // The session over the direct path carries on; its end ends the run.
      self->emit({{"event", "relayClosed"},
                  {"error", error ? nlohmann::json(error->what()) : nlohmann::json(nullptr)}});
      return;
    }
    if (self->upgrade_) self->upgrade_->cancel();
    if (self->modeBegun_) {
      self->options_.mode->end();
      if (self->status_ == ok) self->status_ = self->options_.mode->status();
    }
    self->emit({{"event", "closed"},
                {"error", error ? nlohmann::json(error->what()) : nlohmann::json(nullptr)}});
    self->finish(self->status_ == ok && error ? closedWithError : self->status_);
  };
  conn_->start();
}

int ClientSession::run() {
  auto result = done_.get_future();
  start();
  std::weak_ptr<ClientSession> weak = weak_from_this();
  auto timeout = conn_->queue()->after(options_.timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->emit({{"event", "timeout"}});
    self->status_ = timedOut;
    self->conn_->close();
    if (self->iceSession_) self->iceSession_->conn_->close();
  });
  int status = result.get();
  timeout->cancel();
  std::shared_ptr<ICEPeer> icePeer;
  conn_->queue()->sync([this, &icePeer] {
    if (lingerTimer_) lingerTimer_->cancel();
    icePeer = icePeer_;
  });
  if (icePeer) closeICE(icePeer);
  return status;
}

void ClientSession::interrupt() {
  std::weak_ptr<ClientSession> weak = weak_from_this();
  conn_->queue()->post([weak] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->emit({{"event", "interrupted"}});
    self->conn_->close();
  });
}

void ClientSession::closeICE(const std::shared_ptr<ICEPeer>& peer) {
  // The process ends right after this: the channel's close, which ends the session on the host
  // as a TCP close would, must have left. The peer closes its stack on its own queue (a summary
  // asked after cancel() answers once that has happened), and the stack's closing handshake
  // runs on the GLib thread, within its own limit.
  auto closed = std::make_shared<std::promise<void>>();
  peer->cancel();
  peer->pathSummary([closed](const std::string&) { closed->set_value(); });
  if (closed->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    drainGstWebRTC();
  }
}

void ClientSession::finish(int status) {
  if (finished_) return;
  finished_ = true;
  done_.set_value(status);
  if (onFinished_) onFinished_(status);
}

void ClientSession::ready() {
  auto key = conn_->peerPublicKey();
  std::string hostID = DeviceIdentity::deviceID(*key);
  emit({{"event", "sas"}, {"sas", *conn_->sas()}, {"hostID", hostID}});
  const bool mismatch = options_.hostKey ? *key != *options_.hostKey
                                         : pins_.check(options_.expectedHostID, address(), *key) ==
                                               HostPins::Verdict::mismatch;
  if (mismatch) {
    emit({{"event", "keyMismatch"}, {"hostID", hostID}, {"address", address()}});
    status_ = keyMismatch;
    conn_->close();
    return;
  }
  conn_->sendJSON(MessageType::clientHello, ClientHello{.deviceName = options_.name,
                                                        .model = options_.model,
                                                        .protocolVersion = NVProtocol::version});
}

void ClientSession::handle(MessageType type, const Bytes& body) {
  if (modeBegun_ && options_.mode->handle(type, body)) return;
  switch (type) {
    case MessageType::hostHello:
      if (auto hello = NVJSON::tryDecode<HostHello>(body)) hostHello(*hello);
      return;
    case MessageType::pairResult: {
      auto result = NVJSON::tryDecode<PairResult>(body);
      if (!result) return;
      nlohmann::json event = {{"event", "pairResult"}, {"ok", result->ok}};
      event["message"] = result->message ? nlohmann::json(*result->message) : nullptr;
      event["code"] = result->code ? nlohmann::json(rawValue(*result->code)) : nullptr;
      emit(event);
      if (result->ok) {
        pins_.pin(*conn_->peerPublicKey(), address());
        emit({{"event", "pinned"}, {"hostID", DeviceIdentity::deviceID(*conn_->peerPublicKey())}});
        paired_ = true;  // the actions follow the new hello
      } else {
        status_ = refused;
        // A refusal with a code leaves the session open; the owner's denial closes it soon.
        if (result->code) conn_->close();
      }
      return;
    }
    case MessageType::pong: {
      nlohmann::json event = {{"event", "pong"}, {"bytes", body.size()}};
      // The host echoes the body, so the send time comes back with it.
      if (auto echo = NVJSON::tryDecode<PingMessage>(body)) {
        event["rttMs"] = (runtime_.clock().now() - echo->t) * 1000.0;
      }
      emit(event);
      if (pingsSent_ < options_.pings) {
        std::weak_ptr<ClientSession> weak = weak_from_this();
        pingTimer_ = conn_->queue()->after(options_.pingInterval, [weak] {
          if (auto self = weak.lock()) self->nextAction();
        });
        return;
      }
      nextAction();
      return;
    }
    case MessageType::clipboard:
      if (auto message = NVJSON::tryDecode<ClipboardMessage>(body)) {
        emit({{"event", "clipboard"}, {"text", message->text}});
      }
      return;
    case MessageType::clipboardImage:
      emit({{"event", "clipboardImage"}, {"bytes", body.size()}});
      return;
    case MessageType::linkSignal:
      if (upgrade_) upgrade_->apply(body);
      return;
    case MessageType::error: {
      auto error = NVJSON::tryDecode<ErrorMessage>(body);
      if (error) emit({{"event", "error"}, {"message", error->message}});
      return;
    }
    default:
      emit({{"event", "message"}, {"type", rawValue(type)}, {"bytes", body.size()}});
      return;
  }
}

void ClientSession::hostHello(const HostHello& hello) {
  nlohmann::json event = {{"event", "hello"},
                          {"name", hello.name},
                          {"hostID", hello.hostID},
                          {"os", hello.os},
                          {"authorized", hello.authorized},
                          {"protocolVersion", hello.protocolVersion},
                          {"capabilities", hello.capabilities},
                          {"displays", hello.displays.size()}};
  if (hello.addresses) event["addresses"] = *hello.addresses;
  emit(event);
  authorized_ = hello.authorized;
  if (!hello.authorized && options_.pair && !pairSent_) {
    pairSent_ = true;
    conn_->sendJSON(MessageType::pairRequest, PairRequest{.deviceName = options_.name,
                                                          .model = options_.model,
                                                          .grantMinutes = options_.grantMinutes});
    return;
  }
  if (pairSent_ && !paired_) return;  // the owner has not answered yet
  if (authorized_ && onAuthorized_) std::exchange(onAuthorized_, nullptr)();
  if (options_.ice && !iceTried_) {
    iceTried_ = true;
    if (!authorized_) {
      status_ = iceFailed;
      emitICE("failed", "the session is not authorized");
    } else if (startICE(hello)) {
      return;  // the actions run on the ICE session
    }
  }
  nextAction();
}

// Direct path ---------------------------------------------------------------------------------

void ClientSession::emitICE(const std::string& state, const std::string& detail) {
  const std::string text = "ice: " + state + (detail.empty() ? "" : " " + detail);
  emit({{"event", "ice"}, {"state", state}, {"text", text}});
}

bool ClientSession::startICE(const HostHello& hello) {
  if (!ICEUpgrade::offeredBy(hello)) {
    status_ = iceFailed;
    emitICE("failed", std::string("the host does not offer ") + ICEUpgrade::capability);
    return false;
  }
  std::weak_ptr<ClientSession> weak = weak_from_this();
  ICEUpgrade::Handlers handlers;
  handlers.send = [conn = std::weak_ptr(conn_)](const ICESignal& signal) {
    if (auto c = conn.lock()) c->sendJSON(MessageType::linkSignal, signal);
  };
  handlers.opened = [weak](std::shared_ptr<ICEPeer> peer) {
    if (auto self = weak.lock()) self->iceOpened(std::move(peer));
  };
  handlers.failed = [weak](std::string reason) {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->status_ = iceFailed;
    self->emitICE("failed", reason);
    self->nextAction();  // the relayed session goes on
  };
  upgrade_ = ICEUpgrade::begin(runtime_, conn_->queue(),
                               NVProtocol::stunServers(options_.relayText), std::move(handlers));
  return true;
}

void ClientSession::iceOpened(std::shared_ptr<ICEPeer> peer) {
  if (finished_) {  // the relayed session ended first: nobody to report to
    peer->cancel();
    return;
  }
  emitICE("open");
  icePeer_ = peer;
  Options options = options_;
  options.ice = false;
  options.iceCloseRelay = false;
  options.pair = false;
  options.viaRelay = false;
  options.transport = std::move(peer);
  options.hostKey = conn_->peerPublicKey();
  iceSession_ =
      std::make_shared<ClientSession>(std::move(options), identity_, pins_, out_, runtime_);
  std::weak_ptr<ClientSession> weak = weak_from_this();
  iceSession_->onAuthorized_ = [weak] {
    if (auto self = weak.lock()) self->conn_->queue()->post([self] { self->iceAuthorized(); });
  };
  iceSession_->onFinished_ = [weak](int status) {
    if (auto self = weak.lock())
      self->conn_->queue()->post([self, status] { self->iceEnded(status); });
  };
  iceSession_->start();
}

void ClientSession::iceAuthorized() {
  std::weak_ptr<ClientSession> weak = weak_from_this();
  upgrade_->pathSummary([weak](std::string summary) {
    if (auto self = weak.lock()) self->emitICE("path", summary);
  });
  if (options_.iceCloseRelay) conn_->close();
}

void ClientSession::iceEnded(int status) {
  if (!iceSession_->authorized_) {
    emitICE("failed", "the session over the channel ended before it was authorized");
    if (status == ok) status = iceFailed;
  }
  if (status_ == ok) status_ = status;
  conn_->close();
  finish(status_);
}

void ClientSession::nextAction() {
  if (pingsSent_ < options_.pings) {
    ++pingsSent_;
    conn_->sendJSON(MessageType::ping, PingMessage{.t = runtime_.clock().now()});
    return;
  }
  if (options_.rawType && !rawSent_) {
    rawSent_ = true;
    conn_->send(static_cast<MessageType>(*options_.rawType), Bytes(options_.rawSize, 'x'));
    emit({{"event", "sent"}, {"type", *options_.rawType}, {"bytes", options_.rawSize}});
  }
  if (options_.clipboardText && !clipboardSent_) {
    clipboardSent_ = true;
    const MessageType type =
        options_.clipboardPaste ? MessageType::clipboardTextPaste : MessageType::clipboard;
    Bytes body = NVJSON::encode(ClipboardMessage{*options_.clipboardText});
    emit({{"event", "sent"}, {"type", rawValue(type)}, {"bytes", body.size()}});
    conn_->send(type, std::move(body));
  }
  if (options_.mode) {
    if (modeBegun_) return;
    // A mode needs an authorized session; the host would ignore it otherwise.
    if (!authorized_) {
      status_ = refused;
      conn_->close();
      return;
    }
    modeBegun_ = true;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    options_.mode->begin(conn_, [weak](const nlohmann::json& event) {
      if (auto self = weak.lock()) self->emit(event);
    });
    return;
  }
  if (lingerTimer_) return;
  std::weak_ptr<ClientSession> weak = weak_from_this();
  lingerTimer_ = conn_->queue()->after(options_.linger, [weak] {
    if (auto self = weak.lock()) self->conn_->close();
  });
}

}  // namespace ombrel
