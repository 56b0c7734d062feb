/*
 * Receives files from client sessions into a download folder and sends the owner's files to every
 * authorized session. Each step is reported as a status line and, for sends, as progress records
 * to an observer. install routes a session's offer, chunk and done messages to a per-session
 * FileReceiver, its result messages to answered, and its teardown to ended. Sends live in
 * outgoing_, keyed by sender id, and sessions live in sessions_, keyed by session address, both
 * guarded by lock_. Each path updates these maps under the lock and calls report or notify only
 * after releasing it. Both report and notify post to the main queue.
 */
#include "Ombrel_Remote_Host/files/file_services.h"

#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "OmbrelKit/file_transfer.h"
#include "OmbrelKit/nv_connection.h"
#include "OmbrelKit/nv_json.h"
#include "Ombrel_Remote_Host/session/host_session.h"
#include "base/runtime.h"
#include "base/serial_queue.h"
#include "base/xdg_dirs.h"

namespace ombrel {
namespace {

constexpr const char* kNoClientsText = "沒有已授權的裝置連線，檔案沒有傳送";

// What a peer named goes on the owner's terminal only as a file name could be stored: no control
// characters that would forge or break status lines, no direction overrides.
std::string shown(std::string_view name) { return FileReceiver::sanitize(name); }

std::string sendingLine(std::string_view name, std::string_view client, double fraction) {
  // The 1e-9 lifts a fraction such as 0.29, whose product is 28.999999999999996, to 29 before the
  // cast truncates it.
  const int percent = static_cast<int>(fraction * 100.0 + 1e-9);
  return "傳送「" + std::string(name) + "」給 " + std::string(client) + "：" +
         std::to_string(percent) + "%";
}

std::string sendFailedLine(std::string_view name, std::string_view client) {
  return "傳送失敗：" + std::string(name) + "（" + std::string(client) + "）";
}

}  // namespace

// One session's side of the receiving: connection queue only.
struct FileServices::SessionFiles {
  // Created on the first file message that arrives while receiving is on.
  std::unique_ptr<FileReceiver> receiver;
};

// One file going to one session. session is only compared by address to match answers and
// teardowns, and is never dereferenced here.
struct FileServices::Outgoing {
  const HostSession* session = nullptr;
  std::shared_ptr<FileSender> sender;
  std::string name;
  std::string clientName;
  double reported = 0;    // the fraction last reported
  double reportedAt = 0;  // when, on the runtime's clock
  FileSendProgress::Observer observer;

  // Builds a progress record stamped with this sender's id, so observers can tell concurrent
  // transfers apart.
  FileSendProgress step(FileSendProgress::State state, double fraction,
                        std::string detail = {}) const {
    return {.transfer = sender->id(),
            .fileName = name,
            .clientName = clientName,
            .state = state,
            .fraction = fraction,
            .detail = std::move(detail)};
  }
};

std::filesystem::path FileServices::downloadFolder() {
  // Falls back to ~/Downloads when XDG names no download directory. The "Ombrel Remote" subfolder
  // is appended either way.
  return XdgDirs::userDir("DOWNLOAD").value_or(XdgDirs::home() / "Downloads") / "Ombrel Remote";
}

std::shared_ptr<FileServices> FileServices::create(Runtime& runtime, Options options) {
  // Must be owned by a shared_ptr, because install, answered and sendToClients call
  // shared_from_this or weak_from_this.
  auto services = std::shared_ptr<FileServices>(new FileServices(runtime, std::move(options)));
  // Leftovers are removed from the target directory before any session can deliver into it.
  FileReceiver::removeLeftovers(services->directory_);
  return services;
}

FileServices::FileServices(Runtime& runtime, Options options)
    : runtime_(runtime),
      directory_(options.directory.empty() ? downloadFolder() : std::move(options.directory)),
      report_(std::move(options.report)) {}

FileServices::~FileServices() = default;

std::string FileServices::quarantineValue(std::int64_t unixSeconds) {
  char hex[24];
  // The seconds are written in lowercase hex with no padding. For example, 255 gives
  // "0081;ff;Ombrel Remote;".
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unixSeconds));
  return "0081;" + std::string(hex) + ";Ombrel Remote;";
}

std::string FileServices::receivedLine(std::string_view clientName, std::string_view fileName) {
  return "收到來自 " + std::string(clientName) + " 的「" + std::string(fileName) +
         "」（下載/Ombrel Remote）";
}

std::string FileServices::receiveFailedLine(std::string_view fileName) {
  return "接收失敗：" + std::string(fileName);
}

void FileServices::notify(const FileSendProgress::Observer& observer, FileSendProgress progress) {
  if (!observer) return;
  // An empty observer posts nothing. The observer is copied into the task, so it runs on the main
  // queue even after the caller's copy is gone.
  runtime_.mainQueue()->post([observer, progress = std::move(progress)] { observer(progress); });
}

void FileServices::report(std::string line) {
  if (!report_) return;
  runtime_.mainQueue()->post([report = report_, line = std::move(line)] { report(line); });
}

std::size_t FileServices::sending() const {
  std::lock_guard guard(lock_);
  return outgoing_.size();
}

// Receiving -----------------------------------------------------------------------------------

void FileServices::install(const std::shared_ptr<HostSession>& session) {
  {
    std::lock_guard guard(lock_);
    // Expired entries are pruned on each install so sessions_ does not grow. An address reused by
    // a new session overwrites the old entry.
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.session.expired(); });
    sessions_[session.get()] = Installed{session};
  }
  // One SessionFiles is shared by the three message handlers and the teardown, so they all see the
  // same receiver.
  auto files = std::make_shared<SessionFiles>();
  auto self = shared_from_this();
  for (MessageType type : {MessageType::fileOffer, MessageType::fileChunk, MessageType::fileDone}) {
    // The handlers hold self strongly, keeping these services alive for as long as the session
    // keeps its handlers.
    session->setHandler(type, [self, files, type](HostSession& s, ByteView body) {
      self->incoming(s, *files, type, body);
    });
  }
  session->setHandler(MessageType::fileResult,
                      [self](HostSession& s, ByteView body) { self->answered(s, body); });
  session->addTeardown([self, files](HostSession& s) { self->ended(s, *files); });
}

void FileServices::incoming(HostSession& session, SessionFiles& files, MessageType type,
                            ByteView body) {
  // While receiving is switched off, every offer is answered with a failure and nothing reaches
  // the receiver.
  if (!session.host().lockedReceive()) {
    auto refuse = [&session](const FileOffer& offer) {
      session.send(
          MessageType::fileResult,
          NVJSON::encode(FileResult{
              .id = offer.id, .name = offer.name, .ok = false, .message = notReceivingText}));
    };
    if (type == MessageType::fileOffer) {
      // An offer that does not decode is dropped without an answer.
      if (auto offer = NVJSON::tryDecode<FileOffer>(body)) refuse(*offer);
    }
    // Switching receiving off also stops what was coming in: nothing more is written.
    if (files.receiver) {
      // cancelAll hands back the offers that were in progress, and each gets its own refusal.
      for (const FileOffer& offer : files.receiver->cancelAll()) refuse(offer);
    }
    return;
  }
  if (!files.receiver) {
    files.receiver = std::make_unique<FileReceiver>(directory_);
    // The receiver calls back only from inside handle() and cancelAll(), which run here with
    // the session alive.
    files.receiver->onFinished = [this, weak = session.weak_from_this()](
                                     const FileResult& result,
                                     std::optional<std::filesystem::path> stored) {
      // The weak reference keeps the callback from extending the session's life.
      if (auto s = weak.lock()) received(*s, result, stored);
    };
  }
  files.receiver->handle(type, body);
}

void FileServices::received(HostSession& session, const FileResult& result,
                            const std::optional<std::filesystem::path>& stored) {
  // The peer gets the result first, whatever the outcome.
  session.send(MessageType::fileResult, NVJSON::encode(result));
  if (!result.ok || !stored) {
    // A failed or unstored file is reported under the sanitized name the peer gave.
    report(receiveFailedLine(shown(result.name)));
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string value = quarantineValue(now);
  // A file system without user attributes (some FUSE and network mounts) keeps the file
  // unmarked: the file itself is what the owner asked for.
  (void)::setxattr(stored->c_str(), quarantineAttribute, value.data(), value.size(), 0);
  // The line uses the stored file's name, not the name the peer offered.
  report(receivedLine(session.clientName(), stored->filename().string()));
}

// Closes down both directions for a session that is going away.
void FileServices::ended(HostSession& session, SessionFiles& files) {
  if (files.receiver) {
    auto cancelled = files.receiver->cancelAll();
    files.receiver.reset();
    // Incoming transfers cut short are reported as failures only locally, since the connection is
    // ending.
    for (const FileOffer& offer : cancelled) report(receiveFailedLine(shown(offer.name)));
  }
  std::vector<Outgoing> cut;
  {
    std::lock_guard guard(lock_);
    // The entry is flagged ended rather than removed, so sendToClients skips it. It is pruned
    // later, once its weak pointer expires.
    if (auto found = sessions_.find(&session); found != sessions_.end()) found->second.ended = true;
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (it->second.session != &session) {
        ++it;
        continue;
      }
      // Each transfer is moved out before it is erased, so a late progress or failure callback for
      // its id finds nothing.
      cut.push_back(std::move(it->second));
      it = outgoing_.erase(it);
    }
  }
  for (const Outgoing& transfer : cut) {
    report(sendFailedLine(transfer.name, transfer.clientName));
    // The failure is reported at the last fraction reported, not at whatever the sender last
    // reached.
    notify(transfer.observer,
           transfer.step(FileSendProgress::State::failed, transfer.reported, "連線已中斷"));
  }
}

// Sending -------------------------------------------------------------------------------------

void FileServices::sendToClients(const std::vector<std::filesystem::path>& paths,
                                 FileSendProgress::Observer observer) {
  std::vector<std::string> lines;
  std::vector<FileSendProgress> steps;
  // A problem before any transfer: a line for the report, a failed step for the observer.
  auto refuse = [&](std::string name, std::string line) {
    steps.push_back(
        {.fileName = std::move(name), .state = FileSendProgress::State::failed, .detail = line});
    lines.push_back(std::move(line));
  };
  std::vector<std::shared_ptr<HostSession>> targets;
  std::vector<std::shared_ptr<FileSender>> senders;
  {
    std::lock_guard guard(lock_);
    for (const auto& [address, installed] : sessions_) {
      auto session = installed.session.lock();
      // A target must still be alive, not ended and authorized.
      if (session && !installed.ended && session->authorized()) targets.push_back(session);
    }
    // With no targets, one failed step with an empty file name is produced, and the loop below
    // stops before its first path.
    if (targets.empty()) refuse({}, kNoClientsText);
    const double now = runtime_.clock().now();
    for (const auto& path : paths) {
      if (targets.empty()) break;
      const std::string name = path.filename().string();
      std::error_code error;
      // A path that cannot be examined is not treated as a folder. It goes on to
      // FileSender::create, which reports the read error.
      if (std::filesystem::is_directory(path, error)) {
        refuse(name, "只能傳送檔案：" + name + " 是資料夾");
        continue;
      }
      for (const auto& session : targets) {
        // One sender is made per file and session, so two files to three clients give six
        // transfers.
        auto sender = FileSender::create(path, session->conn(), runtime_, error);
        if (!sender) {
          refuse(name, "無法讀取：" + name + "（" + error.message() + "）");
          // After one read failure the file is refused once, and no further sessions are tried.
          // Transfers already created for this file on earlier sessions stay.
          break;
        }
        std::weak_ptr<FileServices> weak = weak_from_this();
        // Only weak references are captured, so a running sender does not keep these services
        // alive.
        sender->onProgress = [weak, id = sender->id()](double fraction) {
          if (auto self = weak.lock()) self->progress(id, fraction);
        };
        sender->onFinished = [weak, id = sender->id()](const NVError& failure) {
          if (auto self = weak.lock()) self->failed(id, failure.what());
        };
        auto& transfer = outgoing_[sender->id()];
        // reportedAt starts at now, so the time-based progress rule counts from creation.
        transfer = Outgoing{.session = session.get(),
                            .sender = sender,
                            .name = sender->name(),
                            .clientName = session->clientName(),
                            .reportedAt = now,
                            .observer = observer};
        steps.push_back(transfer.step(FileSendProgress::State::sending, 0));
        senders.push_back(std::move(sender));
      }
    }
  }
  // Lines and steps are emitted only after the lock is released.
  for (auto& line : lines) report(std::move(line));
  for (auto& step : steps) notify(observer, std::move(step));
  // Started outside the lock: a sender may call back at once.
  for (const auto& sender : senders) sender->start();
}

void FileServices::progress(const std::string& id, double fraction) {
  std::optional<std::string> line;
  std::optional<FileSendProgress> step;
  FileSendProgress::Observer observer;
  {
    std::lock_guard guard(lock_);
    auto found = outgoing_.find(id);
    // An id that is already finished, cut or answered is ignored.
    if (found == outgoing_.end()) return;
    Outgoing& transfer = found->second;
    const double now = runtime_.clock().now();
    // A fraction is reported once it has gained progressStep over the last report, or once any
    // gain has waited progressInterval. A fraction that does not rise is never reported.
    if (fraction >= transfer.reported + progressStep ||
        (fraction > transfer.reported && now - transfer.reportedAt >= progressInterval)) {
      transfer.reported = fraction;
      transfer.reportedAt = now;
      line = sendingLine(transfer.name, transfer.clientName, fraction);
      step = transfer.step(FileSendProgress::State::sending, fraction);
      observer = transfer.observer;
    }
  }
  if (line) report(std::move(*line));
  if (step) notify(observer, std::move(*step));
}

// Reached through the sender's onFinished callback. The transfer leaves outgoing_ before it is
// reported.
void FileServices::failed(const std::string& id, const std::string& why) {
  std::optional<Outgoing> transfer;
  {
    std::lock_guard guard(lock_);
    auto found = outgoing_.find(id);
    if (found == outgoing_.end()) return;
    transfer = std::move(found->second);
    outgoing_.erase(found);
  }
  report(sendFailedLine(transfer->name, transfer->clientName) + "：" + why);
  notify(transfer->observer,
         transfer->step(FileSendProgress::State::failed, transfer->reported, why));
}

void FileServices::answered(const HostSession& session, ByteView body) {
  auto result = NVJSON::tryDecode<FileResult>(body);
  // An answer that does not decode is dropped, and the transfer stays outstanding.
  if (!result) return;
  // The sending side lives with the owner's actions, on the main queue.
  runtime_.mainQueue()->post([self = shared_from_this(), address = &session,
                              result = std::move(*result)] {
    std::optional<Outgoing> transfer;
    {
      std::lock_guard guard(self->lock_);
      auto found = self->outgoing_.find(result.id);
      // Only the client a file went to can answer for it.
      if (found == self->outgoing_.end() || found->second.session != address) return;
      transfer = std::move(found->second);
      self->outgoing_.erase(found);
    }
    if (result.ok) {
      self->report("已傳送「" + transfer->name + "」給 " + transfer->clientName);
      // A successful answer is reported at fraction 1, whatever progress was last reported.
      self->notify(transfer->observer, transfer->step(FileSendProgress::State::sent, 1));
    } else {
      // The peer's message is sanitized before it reaches the owner's line.
      const std::string why = result.message ? "：" + shown(*result.message) : std::string();
      self->report(transfer->clientName + " 沒有收下「" + transfer->name + "」" + why);
      self->notify(transfer->observer, transfer->step(FileSendProgress::State::failed,
                                                      transfer->reported, "對方沒有收下" + why));
    }
  });
}

}  // namespace ombrel
