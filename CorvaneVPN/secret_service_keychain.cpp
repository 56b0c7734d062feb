#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "CorvaneVPN/keychain_file_format.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "OmbrelKit/crypto/random.h"
#include "base/log.h"
#include "base/xdg_dirs.h"

namespace ombrel {
namespace {

constexpr const char* kService = "service";
constexpr const char* kAccount = "account";
constexpr const char* kAccessGroup = "access-group";
constexpr const char* kReference = "reference";
constexpr std::string_view kReferencePrefix = "ss:";

// The reserved fields stay zero.
const SecretSchema kSchema = {"com.tamsovern.corvane.GenericPassword",
                              SECRET_SCHEMA_NONE,
                              {{kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {kAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {kReference, SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// The table owns copies of the values; the keys are the constants above.
Attributes attributeTable(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  for (const auto& [key, value] : pairs) {
    g_hash_table_insert(table.get(), const_cast<char*>(key), g_strndup(value.data(), value.size()));
  }
  return table;
}

// D-Bus strings are UTF-8 without zero bytes; anything else would be refused or cut short.
bool usableText(std::initializer_list<std::string_view> texts) {
  for (auto text : texts) {
    if (text.find('\0') != std::string_view::npos ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return false;
    }
  }
  return true;
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  SecretItem* first() const { return items ? SECRET_ITEM(items->data) : nullptr; }
};

// The reference id inside "ss:<id>", or nothing for bytes this keychain never handed out.
std::optional<std::string> referenceId(ByteView reference) {
  const std::string text = toString(reference);
  if (text.size() != kReferencePrefix.size() + 32 || !text.starts_with(kReferencePrefix)) {
    return std::nullopt;
  }
  std::string id = text.substr(kReferencePrefix.size());
  if (fromHex(id).size() != 16) return std::nullopt;
  return id;
}

SecretValue* secretValue(ByteView bytes) {
  // libsecret wants a pointer even for an empty value.
  static const gchar empty = 0;
  return secret_value_new(bytes.empty() ? &empty : reinterpret_cast<const gchar*>(bytes.data()),
                          static_cast<gssize>(bytes.size()), "application/octet-stream");
}

std::optional<Bytes> secretOf(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  Bytes out(reinterpret_cast<const std::uint8_t*>(bytes),
            reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  return out;
}

std::string lookupAttribute(SecretItem* item, const char* key) {
  GHashTable* table = secret_item_get_attributes(item);
  const auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
  std::string out = value ? value : "";
  g_hash_table_unref(table);
  return out;
}

// Writers of one user's items exclude each other with this lock, since the Secret Service has
// no add-if-absent: without it two first uses of the owner key could both store one.
std::string writerLockPath() {
  if (auto runtime = XdgDirs::runtimeDir()) return (*runtime / "ombrel-remote-keychain.lock");
  auto directory = XdgDirs::dataHome() / "Ombrel Remote";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  return directory / "secret-service.lock";
}

}  // namespace

struct SecretServiceKeychain::Connection {
  SecretService* service = nullptr;
  std::string lockPath;

  ~Connection() {
    if (service) g_object_unref(service);
  }

  // The items matching `attributes` (unlocked ones with their secrets when `withSecrets`), or
  // the failure status.
  int search(GHashTable* attributes, bool withSecrets, ItemList& out) const {
    GError* error = nullptr;
    int flags = SECRET_SEARCH_ALL | (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    out.items = secret_service_search_sync(service, &kSchema, attributes,
                                           static_cast<SecretSearchFlags>(flags), nullptr, &error);
    if (error) {
      g_error_free(error);
      return VPNKeychain::notAvailable;
    }
    if (!out.first()) return VPNKeychain::itemNotFound;
    // Opening a locked keyring would need a prompt nobody may be there to answer.
    if (secret_item_get_locked(out.first())) return VPNKeychain::notAvailable;
    return VPNKeychain::ok;
  }

  // The item an "ss:" reference names.
  int searchReference(ByteView reference, bool withSecrets, ItemList& out) const {
    auto id = referenceId(reference);
    if (!id) return VPNKeychain::itemNotFound;
    auto query = attributeTable({{kReference, *id}});
    return search(query.get(), withSecrets, out);
  }
};

SecretServiceKeychain::SecretServiceKeychain(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

namespace {

std::shared_ptr<SecretServiceKeychain::Connection> openConnection(GCancellable* cancellable) {
  // A proxy of its own (not libsecret's shared default), on the process's session bus.
  auto connection = std::make_shared<SecretServiceKeychain::Connection>();
  GError* error = nullptr;
  connection->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                 SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (!connection->service) {
    log::diagnostic(std::string("Corvane VPN: no Secret Service: ") +
                    (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return nullptr;
  }
  connection->lockPath = writerLockPath();
  return connection;
}

}  // namespace

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(
    std::chrono::milliseconds timeout) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  // Not every step of the handshake honours a cancellable (a bus that accepts the socket but
  // never authenticates holds it for D-Bus's 25 s), so the attempt runs on a thread of its own
  // that the caller stops waiting for at the limit; the cancellable then ends it early where it
  // can.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::shared_ptr<Connection> connection;
    GCancellable* cancellable = g_cancellable_new();
    ~Attempt() { g_object_unref(cancellable); }
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt] {
    auto connection = openConnection(attempt->cancellable);
    std::lock_guard lock(attempt->mutex);
    attempt->connection = std::move(connection);
    attempt->done = true;
    attempt->finished.notify_all();
  }).detach();
  std::unique_lock lock(attempt->mutex);
  if (!attempt->finished.wait_for(lock, timeout, [&] { return attempt->done; })) {
    g_cancellable_cancel(attempt->cancellable);
    return nullptr;
  }
  if (!attempt->connection) return nullptr;
  return std::make_shared<SecretServiceKeychain>(std::move(attempt->connection));
}

VPNKeychain::AddResult SecretServiceKeychain::add(const Item& item) {
  if (!usableText({item.service, item.account, item.accessGroup})) return {invalidParameter, {}};
  KeychainFileLock lock(connection_->lockPath);
  if (!lock.held()) return {notAvailable, {}};
  auto name = attributeTable(
      {{kService, item.service}, {kAccount, item.account}, {kAccessGroup, item.accessGroup}});
  ItemList existing;
  int status = connection_->search(name.get(), false, existing);
  if (status == ok) return {duplicateItem, {}};
  if (status != itemNotFound) return {status, {}};

  const std::string id = hexString(crypto::randomBytes(16));
  auto attributes = attributeTable({{kService, item.service},
                                    {kAccount, item.account},
                                    {kAccessGroup, item.accessGroup},
                                    {kReference, id}});
  SecretValue* value = secretValue(item.value);
  const std::string label = item.service + " (" + item.account + ")";
  GError* error = nullptr;
  // The default collection is the login keyring: open once the user has logged in, which is
  // what "after first unlock" means here.
  const bool stored =
      secret_service_store_sync(connection_->service, &kSchema, attributes.get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (!stored) {
    g_clear_error(&error);
    return {notAvailable, {}};
  }
  return {ok, toBytes(std::string(kReferencePrefix) + id)};
}

VPNKeychain::AttributesResult SecretServiceKeychain::attributes(ByteView reference) {
  ItemList found;
  const int status = connection_->searchReference(reference, false, found);
  if (status != ok) return {status, {}};
  return {ok,
          {lookupAttribute(found.first(), kService), lookupAttribute(found.first(), kAccount),
           lookupAttribute(found.first(), kAccessGroup)}};
}

VPNKeychain::DataResult SecretServiceKeychain::data(ByteView reference) {
  ItemList found;
  const int status = connection_->searchReference(reference, true, found);
  if (status != ok) return {status, {}};
  return {ok, secretOf(found.first())};
}

int SecretServiceKeychain::remove(ByteView reference) {
  auto id = referenceId(reference);
  if (!id) return itemNotFound;
  auto query = attributeTable({{kReference, *id}});
  GError* error = nullptr;
  const bool removed =
      secret_service_clear_sync(connection_->service, &kSchema, query.get(), nullptr, &error);
  if (error) {
    g_error_free(error);
    return notAvailable;
  }
  return removed ? ok : itemNotFound;
}

VPNKeychain::DataResult SecretServiceKeychain::find(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view accessGroup) {
  if (!usableText({service, account, accessGroup})) return {invalidParameter, {}};
  auto query =
      attributeTable({{kService, service}, {kAccount, account}, {kAccessGroup, accessGroup}});
  ItemList found;
  int status = connection_->search(query.get(), true, found);
  if (status != ok) return {status, {}};
  return {ok, secretOf(found.first())};
}

int SecretServiceKeychain::update(std::string_view service, std::string_view account,
                                  std::string_view accessGroup, ByteView value) {
  if (!usableText({service, account, accessGroup})) return invalidParameter;
  KeychainFileLock lock(connection_->lockPath);
  if (!lock.held()) return notAvailable;
  auto query =
      attributeTable({{kService, service}, {kAccount, account}, {kAccessGroup, accessGroup}});
  ItemList found;
  int status = connection_->search(query.get(), false, found);
  if (status != ok) return status;
  SecretValue* secret = secretValue(value);
  GError* error = nullptr;
  const bool set = secret_item_set_secret_sync(found.first(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!set) {
    g_clear_error(&error);
    return notAvailable;
  }
  return ok;
}

}  // namespace ombrel
