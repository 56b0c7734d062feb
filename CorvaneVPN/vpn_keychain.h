#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ombrel {

// The store of generic-password items that keeps tunnel secrets out of the tunnel
// configurations. Items are {service, account, access group, value}; (service, account, access
// group) names at most one item. An added item is also named by its persistent reference:
// opaque bytes that only the keychain that returned them resolves.
//
// Results carry the keychain's status codes: `ok`, `itemNotFound`, `duplicateItem`,
// `invalidParameter` for a service, account or group the store cannot hold (not UTF-8, or with a
// zero byte), and for a store that cannot be used `notAvailable` (no store, or it is locked) or
// `decodeFailure` (its contents cannot be read; the store is then left untouched rather than
// replaced).
//
// Threading: every implementation may be called from any thread; each call is one step against
// the store (separate processes sharing a store see each other's items).
class VPNKeychain {
 public:
  static constexpr int ok = 0;
  static constexpr int itemNotFound = -25300;
  static constexpr int duplicateItem = -25299;
  static constexpr int invalidParameter = -50;
  static constexpr int notAvailable = -25291;
  static constexpr int decodeFailure = -26275;

  struct Item {
    std::string service;
    std::string account;
    std::string accessGroup;
    Bytes value;
  };
  struct Attributes {
    std::string service;
    std::string account;
    std::string accessGroup;
  };

  struct AddResult {
    int status = ok;
    Bytes reference;  // when ok
  };
  struct AttributesResult {
    int status = ok;
    Attributes attributes;  // when ok
  };
  struct DataResult {
    int status = ok;
    std::optional<Bytes> data;  // when ok; an item may come without its data
  };

  virtual ~VPNKeychain() = default;

  // Adds an item; duplicateItem when one with the same service, account and group exists.
  virtual AddResult add(const Item& item) = 0;
  virtual AttributesResult attributes(ByteView reference) = 0;
  virtual DataResult data(ByteView reference) = 0;
  // Deletes the item the reference names; itemNotFound when there is none.
  virtual int remove(ByteView reference) = 0;
  // The value of the one item matching all three (match limit one).
  virtual DataResult find(std::string_view service, std::string_view account,
                          std::string_view accessGroup) = 0;
  // Replaces the value of the matching item; itemNotFound when there is none.
  virtual int update(std::string_view service, std::string_view account,
                     std::string_view accessGroup, ByteView value) = 0;

  // The store's kind for logs: "Secret Service" or "file".
  virtual std::string name() const = 0;
};

// The login keyring through the Secret Service on the session bus (libsecret). Items are stored
// in the default collection (the login keyring, unlocked with the session), with the service,
// account, access group and a random reference id as attributes; the persistent reference is
// "ss:" followed by that id. A locked collection that cannot be unlocked without a prompt
// reports notAvailable.
class SecretServiceKeychain : public VPNKeychain {
 public:
  // Connects to the service on the session bus; nothing when there is no bus or no service
  // answers within `timeout`.
  static std::shared_ptr<SecretServiceKeychain> connect(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  AddResult add(const Item& item) override;
  AttributesResult attributes(ByteView reference) override;
  DataResult data(ByteView reference) override;
  int remove(ByteView reference) override;
  DataResult find(std::string_view service, std::string_view account,
                  std::string_view accessGroup) override;
  int update(std::string_view service, std::string_view account, std::string_view accessGroup,
             ByteView value) override;
  std::string name() const override { return "Secret Service"; }

  struct Connection;
  explicit SecretServiceKeychain(std::shared_ptr<Connection> connection);

 private:
  std::shared_ptr<Connection> connection_;
};

// The stand-in where no Secret Service runs: every item in one file, mode 0600 in a 0700
// directory, replaced atomically on every change. Changes hold an exclusive lock on a lock file
// beside it from read to write, so processes sharing the file never lose each other's items. A
// file that exists but cannot be read or parsed makes every call fail with decodeFailure (or
// notAvailable for a system error) and is never overwritten: it may hold the owner keys.
// References are "file:" followed by a random id.
class FileKeychain : public VPNKeychain {
 public:
  explicit FileKeychain(std::filesystem::path file);

  // $XDG_DATA_HOME/Ombrel Remote/keychain.json
  static std::filesystem::path defaultPath();

  AddResult add(const Item& item) override;
  AttributesResult attributes(ByteView reference) override;
  DataResult data(ByteView reference) override;
  int remove(ByteView reference) override;
  DataResult find(std::string_view service, std::string_view account,
                  std::string_view accessGroup) override;
  int update(std::string_view service, std::string_view account, std::string_view accessGroup,
             ByteView value) override;
  std::string name() const override { return "file"; }

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The Secret Service when DBUS_SESSION_BUS_ADDRESS is set and a service answers within a short
// time, else the file store at FileKeychain::defaultPath(). Logs which one it chose.
std::shared_ptr<VPNKeychain> openKeychain();

}  // namespace ombrel
