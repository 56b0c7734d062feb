#include "Ombrel_Remote_Host/app/headless_host.h"

#include <algorithm>
#include <utility>

namespace ombrel {

HeadlessHost::HeadlessHost(Options options, std::ostream& out)
    : out_(out), wiring_(std::move(options)) {}

HeadlessHost::~HeadlessHost() {
  stop();
  // The cards answer through the controller: they go before the wiring takes it down.
  support_.reset();
  controller_.reset();
}

void HeadlessHost::addSessionInstaller(SessionInstaller installer) {
  wiring_.addSessionInstaller(std::move(installer));
}

void HeadlessHost::setFileSending(FileSending send) { fileSending_ = std::move(send); }

void HeadlessHost::start() {
  wiring_.start();
  controller_ = wiring_.controller();
  Runtime& runtime = wiring_.runtime();
  pairing_ = std::make_unique<TerminalPairing>(out_, runtime.clock(), &wiring_.guard());
  lastLineAt_ = runtime.clock().now();
  support_ = std::make_shared<TerminalSupport>(out_, *controller_, &wiring_.guard());

  runtime.mainQueue()->sync([this] {
    if (const std::string status = controller_->identityStatus(); !status.empty()) {
      line("identity: " + status);
    }
    controller_->observe([this](HostField field) { observe(field); });
    for (HostField field :
         {HostField::listenerStatus, HostField::listenerPort, HostField::bonjourStatus,
          HostField::relayStatus, HostField::keepAwakeStatus, HostField::launchAtLoginStatus,
          HostField::sessions, HostField::pendingPairings}) {
      observe(field);
    }
    support_->start();
  });
}

void HeadlessHost::line(const std::string& text) { out_ << text << std::endl; }

void HeadlessHost::fileLine(const std::string& text) { line("files: " + text); }

void HeadlessHost::observe(HostField field) {
  auto& c = *controller_;
  switch (field) {
    case HostField::listenerPort:
      if (c.listenerPort() != 0 && c.listenerPort() != reportedPort_) {
        line("listening port=" + std::to_string(c.listenerPort()));
      }
      reportedPort_ = c.listenerPort();
      break;
    case HostField::listenerStatus:
      if (!c.listenerStatus().empty()) line("listener: " + c.listenerStatus());
      break;
    case HostField::bonjourStatus:
      if (!c.bonjourStatus().text.empty()) line("bonjour: " + c.bonjourStatus().text);
      break;
    case HostField::relayStatus:
      if (!c.relayStatus().empty()) line("relay: " + c.relayStatus());
      break;
    case HostField::portMappingStatus:
      if (!c.portMappingStatus().text.empty()) line("port mapping: " + c.portMappingStatus().text);
      break;
    case HostField::lastEvent:
      if (c.lastEvent()) line("event: " + *c.lastEvent());
      break;
    case HostField::keepAwakeStatus:
      if (!c.keepAwakeStatus().empty()) line("keep-awake: " + c.keepAwakeStatus());
      break;
    case HostField::launchAtLoginStatus:
      if (!c.launchAtLoginStatus().empty()) line("login item: " + c.launchAtLoginStatus());
      break;
    case HostField::sessions:
      if (c.sessions().size() != reportedSessions_) {
        reportedSessions_ = c.sessions().size();
        // How each one came in, so the owner can tell a relayed session from a direct one.
        std::string text = "sessions: " + std::to_string(reportedSessions_);
        const char* separator = " (";
        for (const auto& session : c.sessions()) {
          text += separator + session->via();
          separator = ", ";
        }
        line(reportedSessions_ == 0 ? text : text + ")");
      }
      break;
    case HostField::pendingPairings:
      syncCards();
      break;
    case HostField::trustedClients:
      if (support_) support_->grantsChanged();
      break;
    default:
      break;
  }
}

void HeadlessHost::syncCards() {
  const auto& pending = controller_->pendingPairings();
  std::set<std::string> waiting;
  for (const auto& request : pending) {
    const std::string& id = request.session->id();
    waiting.insert(id);
    if (shownCards_.insert(id).second) {
      pairing_->show({.sessionID = id,
                      .deviceName = request.session->clientName(),
                      .code = request.code,
                      .grantSeconds = request.session->grantSeconds()});
    }
  }
  for (auto it = shownCards_.begin(); it != shownCards_.end();) {
    if (waiting.count(*it)) {
      ++it;
      continue;
    }
    pairing_->withdraw(*it);
    it = shownCards_.erase(it);
  }
}

void HeadlessHost::answer(std::string text) {
  // Remote input is judged against when the line arrived, not when the main queue gets to it.
  const double readAt = runtime().clock().now();
  runtime().mainQueue()->post([this, text = std::move(text), readAt] {
    if (stopped_ || !controller_) return;
    const double since = std::exchange(lastLineAt_, std::max(lastLineAt_, readAt));
    if (auto paths = sendCommand(text)) return sendFiles(*paths, since, readAt);
    if (auto command = TerminalSupport::command(text))
      return support_->run(*command, since, readAt);
    auto decision = pairing_->answer(text, readAt);
    if (!decision) return;
    const auto& pending = controller_->pendingPairings();
    auto request = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) {
      return entry.session->id() == decision->sessionID;
    });
    if (request == pending.end()) return;
    auto session = request->session;
    controller_->answer(session, decision->choice != TerminalPairing::Choice::deny,
                        decision->choice == TerminalPairing::Choice::allowOwnDevice);
  });
}

std::optional<std::vector<std::string>> HeadlessHost::sendCommand(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\\' && i + 1 < line.size() &&
               (quote == 0 || line[i + 1] == '"' || line[i + 1] == '\\')) {
      word += line[++i];
      inWord = true;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
    // Any other first word makes the line an answer to a card.
    if (words.size() == 1 && words.front() != "send") return std::nullopt;
  }
  if (inWord && !quote) words.push_back(std::move(word));
  if (words.empty() || words.front() != "send") return std::nullopt;
  if (quote) return std::vector<std::string>();
  words.erase(words.begin());
  return words;
}

void HeadlessHost::sendFiles(const std::vector<std::string>& paths, double since, double readAt) {
  if (paths.empty()) {
    fileLine("用法：send 路徑…（路徑有空白時加上引號）");
    return;
  }
  // The host's files leave the computer: only the person at it may ask for that.
  if (auto refusal = wiring_.guard().checkLine(since, readAt)) {
    fileLine(std::string(OwnerInputGuard::text(*refusal)));
    return;
  }
  if (!fileSending_) {
    fileLine("這個主機不能傳送檔案");
    return;
  }
  fileSending_(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
}

void HeadlessHost::stop() {
  if (!controller_) return;
  const bool first = runtime().mainQueue()->sync([this] {
    if (stopped_) return false;
    stopped_ = true;
    if (support_) support_->stop();
    return true;
  });
  if (!first) return;
  wiring_.stop();
}

}  // namespace ombrel
