/*
 * Reads and writes the JSON text of a file-backed keychain, and holds an exclusive lock on that
 * file. parse checks the whole text before it returns any entry, and serialize writes the same
 * shape back. byReference and byName search the parsed entries one by one. KeychainFileLock opens
 * the path and holds an flock for as long as the object lives, so a caller can take the lock, then
 * parse, edit and serialize while it holds it.
 */
#include "CorvaneVPN/keychain_file_format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/base64.h"

namespace ombrel {
namespace {

using Json = nlohmann::json;

// Returns a pointer into `object` only when `key` is present and its value is a JSON string. That
// pointer lives only as long as `object`, and both a missing key and a non-string value give null.
const std::string* stringField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<KeychainFileContents> KeychainFileContents::parse(std::string_view text) {
  Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // The document must be an object with exactly one member, so any key besides "items" refuses the
  // whole text.
  if (!document.is_object() || document.size() != 1) return std::nullopt;
  auto items = document.find("items");
  if (items == document.end() || !items->is_array()) return std::nullopt;

  KeychainFileContents contents;
  std::set<std::string> references;
  std::set<std::tuple<std::string, std::string, std::string>> names;
  for (const auto& element : *items) {
    // An element needs exactly five members, and all five names below must be found as strings, so
    // an extra or misspelt key refuses the file.
    if (!element.is_object() || element.size() != 5) return std::nullopt;
    const auto* reference = stringField(element, "reference");
    const auto* service = stringField(element, "service");
    const auto* account = stringField(element, "account");
    const auto* group = stringField(element, "accessGroup");
    const auto* value = stringField(element, "value");
    if (!reference || !service || !account || !group || !value) return std::nullopt;
    auto bytes = base64::decode(*value);
    if (!bytes || reference->empty()) return std::nullopt;
    // Insertion fails on a repeated reference here, or on a repeated (service, account, group)
    // triple on the next line; either one refuses the whole file.
    if (!references.insert(*reference).second) return std::nullopt;
    if (!names.emplace(*service, *account, *group).second) return std::nullopt;
    contents.entries.push_back({*reference, {*service, *account, *group, std::move(*bytes)}});
  }
  return contents;
}

std::string KeychainFileContents::serialize() const {
  Json items = Json::array();
  for (const auto& entry : entries) {
    items.push_back({{"reference", entry.reference},
                     {"service", entry.item.service},
                     {"account", entry.item.account},
                     {"accessGroup", entry.item.accessGroup},
                     {"value", base64::encode(entry.item.value)}});
  }
  // Strict: text that is not UTF-8 throws rather than being altered on its way to disk.
  return Json{{"items", std::move(items)}}.dump();
}

// Compares the reference bytes as a string and returns the first match. The returned pointer
// points into `entries`, so anything that grows the vector invalidates it.
KeychainFileContents::Entry* KeychainFileContents::byReference(ByteView reference) {
  const std::string wanted = toString(reference);
  for (auto& entry : entries) {
    if (entry.reference == wanted) return &entry;
  }
  return nullptr;
}

KeychainFileContents::Entry* KeychainFileContents::byName(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view accessGroup) {
  for (auto& entry : entries) {
    if (entry.item.service == service && entry.item.account == account &&
        entry.item.accessGroup == accessGroup) {
      return &entry;
    }
  }
  return nullptr;
}

KeychainFileLock::KeychainFileLock(const std::string& path) {
  // With O_NOFOLLOW, open fails when the last component of the path is a symlink. A failed open
  // leaves fd_ negative, so held() reports false.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  int result;
  do {
    // Blocks until the exclusive lock is granted, and retries when a signal interrupts the wait.
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

KeychainFileLock::~KeychainFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace ombrel
