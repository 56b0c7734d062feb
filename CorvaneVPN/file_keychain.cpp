#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "CorvaneVPN/keychain_file_format.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "OmbrelKit/crypto/random.h"
#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "base/xdg_dirs.h"

namespace ombrel {
namespace {

// Far above anything the tunnel stores; a larger file is not ours and is not read into memory.
constexpr off_t kMaxFileSize = 64 << 20;

struct Loaded {
  int status = VPNKeychain::ok;
  KeychainFileContents contents;
};

// The store as it is on disk; a missing file is an empty store, anything unreadable an error.
// Readers need no lock: writers replace the file by an atomic rename, so a read sees one whole
// version of it.
Loaded readStore(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return {VPNKeychain::notAvailable, {}};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {VPNKeychain::notAvailable, {}};
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
    return {VPNKeychain::decodeFailure, {}};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {VPNKeychain::notAvailable, {}};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxFileSize)) {
      return {VPNKeychain::decodeFailure, {}};
    }
  }
  auto contents = KeychainFileContents::parse(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!contents) return {VPNKeychain::decodeFailure, {}};
  return {VPNKeychain::ok, std::move(*contents)};
}

int ensureDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return VPNKeychain::ok;
  std::filesystem::create_directories(directory.parent_path(), error);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return VPNKeychain::notAvailable;
  return VPNKeychain::ok;
}

std::string lockPath(const std::filesystem::path& file) { return file.string() + ".lock"; }

// Runs `change` on the store under the lock and writes the store back when it returns ok (and
// only then, so a failed read never turns into an empty store on disk).
int modify(const std::filesystem::path& file,
           const std::function<int(KeychainFileContents&)>& change) {
  if (ensureDirectory(file.parent_path()) != VPNKeychain::ok) return VPNKeychain::notAvailable;
  KeychainFileLock lock(lockPath(file));
  if (!lock.held()) return VPNKeychain::notAvailable;
  Loaded loaded = readStore(file);
  if (loaded.status != VPNKeychain::ok) return loaded.status;
  int status = change(loaded.contents);
  if (status != VPNKeychain::ok) return status;
  std::string text;
  try {
    text = loaded.contents.serialize();
  } catch (const std::exception&) {
    return VPNKeychain::invalidParameter;  // a text field that is not UTF-8
  }
  auto error = AtomicFile::write(file, text, {.mode = 0600});
  std::fill(text.begin(), text.end(), '\0');
  return error ? VPNKeychain::notAvailable : VPNKeychain::ok;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileKeychain::defaultPath() {
  return XdgDirs::dataHome() / "Ombrel Remote" / "keychain.json";
}

VPNKeychain::AddResult FileKeychain::add(const Item& item) {
  std::string reference;
  int status = modify(file_, [&](KeychainFileContents& contents) {
    if (contents.byName(item.service, item.account, item.accessGroup)) return duplicateItem;
    reference = "file:" + hexString(crypto::randomBytes(16));
    contents.entries.push_back({reference, item});
    return ok;
  });
  if (status != ok) return {status, {}};
  return {ok, toBytes(reference)};
}

VPNKeychain::AttributesResult FileKeychain::attributes(ByteView reference) {
  Loaded loaded = readStore(file_);
  if (loaded.status != ok) return {loaded.status, {}};
  const auto* entry = loaded.contents.byReference(reference);
  if (!entry) return {itemNotFound, {}};
  return {ok, {entry->item.service, entry->item.account, entry->item.accessGroup}};
}

VPNKeychain::DataResult FileKeychain::data(ByteView reference) {
  Loaded loaded = readStore(file_);
  if (loaded.status != ok) return {loaded.status, {}};
  auto* entry = loaded.contents.byReference(reference);
  if (!entry) return {itemNotFound, {}};
  return {ok, std::move(entry->item.value)};
}

int FileKeychain::remove(ByteView reference) {
  return modify(file_, [&](KeychainFileContents& contents) {
    const auto* entry = contents.byReference(reference);
    if (!entry) return itemNotFound;
    contents.entries.erase(contents.entries.begin() + (entry - contents.entries.data()));
    return ok;
  });
}

VPNKeychain::DataResult FileKeychain::find(std::string_view service, std::string_view account,
                                           std::string_view accessGroup) {
  Loaded loaded = readStore(file_);
  if (loaded.status != ok) return {loaded.status, {}};
  auto* entry = loaded.contents.byName(service, account, accessGroup);
  if (!entry) return {itemNotFound, {}};
  return {ok, std::move(entry->item.value)};
}

int FileKeychain::update(std::string_view service, std::string_view account,
                         std::string_view accessGroup, ByteView value) {
  return modify(file_, [&](KeychainFileContents& contents) {
    auto* entry = contents.byName(service, account, accessGroup);
    if (!entry) return itemNotFound;
    entry->item.value.assign(value.begin(), value.end());
    return ok;
  });
}

}  // namespace ombrel
