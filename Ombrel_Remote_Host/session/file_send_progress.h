#pragma once

// One step of sending one of the owner's files to one client, as the owner's views follow it:
// the file services report it, the controller passes it through to whoever asked to send.
// A row per `transfer`; `sent` and `failed` end it. A problem that stops a file before any
// transfer starts (nobody to send to, a folder, an unreadable file) comes as `failed` with an
// empty `transfer` and `clientName`.

#include <functional>
#include <string>

namespace ombrel {

struct FileSendProgress {
  enum class State { sending, sent, failed };

  std::string transfer;  // the sender's id: one file to one client
  std::string fileName;
  std::string clientName;
  State state = State::sending;
  double fraction = 0;  // 0..1 while sending
  std::string detail;   // the failure, as the owner reads it

  // Called on the main queue.
  using Observer = std::function<void(const FileSendProgress&)>;
};

}  // namespace ombrel
