#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneVPN/vpn_keychain.h"

namespace ombrel {

// The contents of a FileKeychain's file: {"items":[{"reference", "service", "account",
// "accessGroup", "value" (Base64)}, ...]}. Reading is strict: a file that is not exactly this
// shape, or names one reference or one (service, account, access group) twice, is refused as a
// whole rather than partly believed.
struct KeychainFileContents {
  struct Entry {
    std::string reference;
    VPNKeychain::Item item;
  };
  std::vector<Entry> entries;

  static std::optional<KeychainFileContents> parse(std::string_view text);
  std::string serialize() const;

  Entry* byReference(ByteView reference);
  Entry* byName(std::string_view service, std::string_view account, std::string_view accessGroup);
};

// An exclusive flock(2) on `path` (created 0600 when missing) for as long as it lives. flock
// locks belong to the open file, so two holders in one process exclude each other as well.
class KeychainFileLock {
 public:
  explicit KeychainFileLock(const std::string& path);
  ~KeychainFileLock();
  KeychainFileLock(const KeychainFileLock&) = delete;
  KeychainFileLock& operator=(const KeychainFileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace ombrel
