/*
 * Keeps tunnel configurations as NetworkManager profiles and starts and stops them through libnm,
 * falling back to DirectTunnelSystem when NetworkManager does not answer. Client owns a private
 * GMainContext. Every libnm call runs inside Client::with, which makes that context the thread
 * default, and every asynchronous call goes through Client::wait, which iterates the context until
 * a reply comes or one minute passes. Each public method takes mutex_ before any libnm call, so
 * only one thread iterates the context at a time. start hands the private key to the in-memory
 * profile; stop, or a failed start, saves the keyless profile again through dropKey.
 */
#include "CorvaneVPN/linux/vpn_network_manager_system.h"

#include <chrono>
#include <ctime>
#include <functional>

#include "CorvaneVPN/linux/vpn_direct_tunnel_system.h"
#include "CorvaneVPN/linux/vpn_network_manager_profile.h"
#include "CorvaneVPN/linux/wireguard_netlink.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_secret_store.h"
#include "base/base64.h"
#include "base/log.h"

namespace ombrel {
namespace {

// NetworkManager answers within milliseconds; a minute covers an activation on a loaded machine.
constexpr auto kCallLimit = std::chrono::seconds(60);

// Logs the NetworkManager error, frees it and returns unavailable for the caller to throw. A null
// error, as after a call that got no reply in time, logs "no answer".
VPNError failure(const char* what, GError* error) {
  log::line(std::string("Corvane VPN: NetworkManager ") + what + ": " +
            (error ? error->message : "no answer"));
  if (error) g_error_free(error);
  return VPNError::unavailable();
}

}  // namespace

// libnm bound to a main context of its own, which each call iterates while it waits.
struct NetworkManagerTunnelSystem::Client {
  GMainContext* context = g_main_context_new();
  NMClient* client = nullptr;

  // The client is released with the context as the thread default. Pending events are then
  // dispatched before the context is unreferenced.
  ~Client() {
    if (client) {
      g_main_context_push_thread_default(context);
      g_object_unref(client);
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
    }
    g_main_context_unref(context);
  }

  // Runs `body` with the context as this thread's default, after taking in what the bus said.
  template <typename F>
  auto with(F body) {
    g_main_context_push_thread_default(context);
    // Non-blocking iterations, repeated until none has anything to dispatch, bring the client's
    // cached state up to date before body reads it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Pops the context even when body throws, as save, reload, start and sendProviderMessage
    // bodies may.
    struct Pop {
      GMainContext* context;
      ~Pop() { g_main_context_pop_thread_default(context); }
    } pop{context};
    return body();
  }

  // Starts an asynchronous call and iterates the context until its result arrives; nothing
  // after the limit. The slot outlives a call given up on: its late callback frees it.
  GAsyncResult* wait(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
    struct Slot {
      GAsyncResult* result = nullptr;
      bool abandoned = false;
    };
    // The slot lives on the heap because the callback can arrive after wait has returned.
    // Whichever side finishes last deletes it.
    auto* slot = new Slot;
    start(
        [](GObject*, GAsyncResult* r, gpointer data) {
          auto* s = static_cast<Slot*>(data);
          if (s->abandoned) {
            delete s;
          } else {
            s->result = G_ASYNC_RESULT(g_object_ref(r));
          }
        },
        slot);
    auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    // Each iteration blocks until the context has an event to dispatch. The loop ends once the
    // callback has stored a result, or once the deadline has passed.
    while (!slot->result && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, TRUE);
    }
    if (!slot->result) {
      // The callback, if it ever comes, sees the flag and deletes the slot; null tells the caller
      // that no reply came.
      slot->abandoned = true;
      return nullptr;
    }
    // The result carries the reference the callback took, and the caller unreferences it.
    GAsyncResult* result = slot->result;
    delete slot;
    return result;
  }

  // Replaces a profile's settings with `profile`'s; the NetworkManager error (logged) when not.
  std::optional<VPNError> update(NMRemoteConnection* remote, NMConnection* profile,
                                 NMSettingsUpdate2Flags flags, const char* what) {
    GVariant* settings = nm_connection_to_dbus(profile, NM_CONNECTION_SERIALIZE_ALL);
    GAsyncResult* result = wait([&](GAsyncReadyCallback done, gpointer slot) {
      nm_remote_connection_update2(remote, settings, flags, nullptr, nullptr, done, slot);
    });
    GError* error = nullptr;
    // A null result skips finish and leaves error null, so failure() logs "no answer".
    GVariant* reply =
        result ? nm_remote_connection_update2_finish(remote, result, &error) : nullptr;
    if (result) g_object_unref(result);
    if (!reply) return failure(what, error);
    g_variant_unref(reply);
    return std::nullopt;
  }

  NMRemoteConnection* find(const std::string& uuid) {
    // An empty identifier never matches a profile.
    return uuid.empty() ? nullptr : nm_client_get_connection_by_uuid(client, uuid.c_str());
  }

  NMActiveConnection* active(const std::string& uuid) {
    // Searches the client's cached list of active connections; the pointer returned is not
    // referenced for the caller.
    const GPtrArray* list = nm_client_get_active_connections(client);
    for (guint i = 0; list && i < list->len; ++i) {
      auto* connection = NM_ACTIVE_CONNECTION(list->pdata[i]);
      const char* id = nm_active_connection_get_uuid(connection);
      if (id && uuid == id) return connection;
    }
    return nullptr;
  }
};

namespace {

// Saves the profile without its key again, which takes the key out of NetworkManager's memory
// after a start handed it over.
void dropKey(NetworkManagerTunnelSystem::Client& client, NMRemoteConnection* remote,
             const VPNTunnelConfiguration& configuration, const VPNStoredTunnel& secret,
             const std::string& interfaceName) {
  // A build failure here throws out of dropKey, while an update failure is only logged.
  auto profile = NetworkManagerProfile::build(configuration, secret, interfaceName, false);
  (void)client.update(remote, profile.get(), NM_SETTINGS_UPDATE2_FLAG_TO_DISK,
                      "did not drop the key");
}

}  // namespace

std::shared_ptr<NetworkManagerTunnelSystem> NetworkManagerTunnelSystem::connect(
    std::shared_ptr<VPNKeychain> keychain, std::string interfaceName) {
  auto client = std::make_unique<Client>();
  // nm_client_new runs inside with(), so the client is created with this Client's context as the
  // thread default.
  bool running = client->with([&] {
    GError* error = nullptr;
    client->client = nm_client_new(nullptr, &error);
    if (error) g_error_free(error);
    return client->client && nm_client_get_nm_running(client->client);
  });
  // null when libnm cannot create a client or NetworkManager is not running; openTunnelSystem then
  // falls back to the direct system.
  if (!running) return nullptr;
  return std::make_shared<NetworkManagerTunnelSystem>(std::move(client), std::move(keychain),
                                                      std::move(interfaceName));
}

NetworkManagerTunnelSystem::NetworkManagerTunnelSystem(std::unique_ptr<Client> client,
                                                       std::shared_ptr<VPNKeychain> keychain,
                                                       std::string interfaceName)
    : client_(std::move(client)),
      keychain_(std::move(keychain)),
      interfaceName_(std::move(interfaceName)) {}

NetworkManagerTunnelSystem::~NetworkManagerTunnelSystem() = default;

std::vector<VPNTunnelConfiguration> NetworkManagerTunnelSystem::loadAll() {
  std::lock_guard lock(mutex_);
  return client_->with([&] {
    std::vector<VPNTunnelConfiguration> all;
    const GPtrArray* list = nm_client_get_connections(client_->client);
    for (guint i = 0; list && i < list->len; ++i) {
      // Profiles that read() does not recognize are skipped.
      if (auto c = NetworkManagerProfile::read(NM_CONNECTION(list->pdata[i]))) all.push_back(*c);
    }
    return all;
  });
}

void NetworkManagerTunnelSystem::save(VPNTunnelConfiguration& configuration) {
  // The secret and the profile are built before the lock is taken, so a bad secret or a refused
  // value throws before NetworkManager is touched.
  auto secret = storedTunnelFor(keychain_, configuration);
  auto profile = NetworkManagerProfile::build(configuration, secret, interfaceName_, false);
  std::lock_guard lock(mutex_);
  client_->with([&] {
    // An identifier that matches a profile updates it in place. Otherwise, including when the
    // identifier is empty, a new profile is added to disk.
    if (auto* remote = client_->find(configuration.identifier)) {
      if (auto failed = client_->update(remote, profile.get(), NM_SETTINGS_UPDATE2_FLAG_TO_DISK,
                                        "did not save the profile")) {
        throw *failed;
      }
    } else {
      GVariant* settings = nm_connection_to_dbus(profile.get(), NM_CONNECTION_SERIALIZE_ALL);
      GError* error = nullptr;
      GAsyncResult* result = client_->wait([&](GAsyncReadyCallback done, gpointer slot) {
        nm_client_add_connection2(client_->client, settings,
                                  NM_SETTINGS_ADD_CONNECTION2_FLAG_TO_DISK, nullptr, TRUE, nullptr,
                                  done, slot);
      });
      NMRemoteConnection* added =
          result ? nm_client_add_connection2_finish(client_->client, result, nullptr, &error)
                 : nullptr;
      if (result) g_object_unref(result);
      if (!added) throw failure("did not add the profile", error);
      g_object_unref(added);
    }
  });
  // The profile's UUID is either the configuration's identifier or the fresh one that build
  // generated, so a new configuration learns its identifier here.
  configuration.identifier = nm_connection_get_uuid(profile.get());
}

VPNTunnelConfiguration NetworkManagerTunnelSystem::reload(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return client_->with([&] {
    auto* remote = client_->find(identifier);
    auto configuration = remote ? NetworkManagerProfile::read(NM_CONNECTION(remote)) : std::nullopt;
    if (!configuration) throw VPNError::unavailable();
    return *configuration;
  });
}

VPNConnectionStatus NetworkManagerTunnelSystem::status(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return client_->with([&] {
    // An unknown profile is invalid. A known profile that is not active, or that is in any state
    // not listed below, reads as disconnected.
    if (!client_->find(identifier)) return VPNConnectionStatus::invalid;
    auto* active = client_->active(identifier);
    switch (active ? nm_active_connection_get_state(active) : NM_ACTIVE_CONNECTION_STATE_UNKNOWN) {
      case NM_ACTIVE_CONNECTION_STATE_ACTIVATING:
        return VPNConnectionStatus::connecting;
      case NM_ACTIVE_CONNECTION_STATE_ACTIVATED:
        return VPNConnectionStatus::connected;
      case NM_ACTIVE_CONNECTION_STATE_DEACTIVATING:
        return VPNConnectionStatus::disconnecting;
      default:
        return VPNConnectionStatus::disconnected;
    }
  });
}

void NetworkManagerTunnelSystem::start(const VPNTunnelConfiguration& configuration) {
  auto secret = storedTunnelFor(keychain_, configuration);
  // The key goes to NetworkManager for this activation only: the profile in memory gets it,
  // its file on disk keeps it marked not-saved.
  auto profile = NetworkManagerProfile::build(configuration, secret, interfaceName_, true);
  std::lock_guard lock(mutex_);
  client_->with([&] {
    auto* remote = client_->find(configuration.identifier);
    if (!remote) throw VPNError::unavailable();
    if (auto failed =
            client_->update(remote, profile.get(), NM_SETTINGS_UPDATE2_FLAG_IN_MEMORY_ONLY,
                            "did not take the key")) {
      throw *failed;
    }
    GError* error = nullptr;
    GAsyncResult* result = client_->wait([&](GAsyncReadyCallback done, gpointer slot) {
      nm_client_activate_connection_async(client_->client, NM_CONNECTION(remote), nullptr, nullptr,
                                          nullptr, done, slot);
    });
    NMActiveConnection* active =
        result ? nm_client_activate_connection_finish(client_->client, result, &error) : nullptr;
    if (result) g_object_unref(result);
    if (!active) {
      // failure() logs and frees the activation error first; dropKey then saves the keyless
      // profile back, and the activation error is thrown afterwards.
      auto failed = failure("did not start the tunnel", error);
      dropKey(*client_, remote, configuration, secret, interfaceName_);
      throw failed;
    }
    g_object_unref(active);
  });
}

void NetworkManagerTunnelSystem::stop(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  client_->with([&] {
    if (auto* active = client_->active(identifier)) {
      GError* error = nullptr;
      GAsyncResult* result = client_->wait([&](GAsyncReadyCallback done, gpointer slot) {
        nm_client_deactivate_connection_async(client_->client, active, nullptr, done, slot);
      });
      bool stopped =
          result && nm_client_deactivate_connection_finish(client_->client, result, &error);
      if (result) g_object_unref(result);
      // A deactivation failure is logged but not thrown, and the key is still dropped below.
      if (!stopped) failure("did not stop the tunnel", error);
    }
    auto* remote = client_->find(identifier);
    auto configuration = remote ? NetworkManagerProfile::read(NM_CONNECTION(remote)) : std::nullopt;
    if (!configuration) return;
    try {
      // The secret must load again to rebuild the keyless profile. When it does not, the key stays
      // in memory and only a log line says so.
      auto secret = storedTunnelFor(keychain_, *configuration);
      dropKey(*client_, remote, *configuration, secret, interfaceName_);
    } catch (const std::exception& error) {
      log::line(std::string("Corvane VPN: the stopped profile keeps its key in memory: ") +
                error.what());
    }
  });
}

bool NetworkManagerTunnelSystem::sendProviderMessage(const std::string& identifier,
                                                     ByteView message, ProviderReply reply) {
  // status() takes mutex_ itself, so it is called before this method takes the lock.
  if (message.size() != 1 || status(identifier) != VPNConnectionStatus::connected) return false;
  std::optional<std::string> peerKey;
  {
    std::lock_guard lock(mutex_);
    client_->with([&] {
      auto* remote = client_->find(identifier);
      auto* wireGuard = remote ? NM_SETTING_WIREGUARD(nm_connection_get_setting_by_name(
                                     NM_CONNECTION(remote), NM_SETTING_WIREGUARD_SETTING_NAME))
                               : nullptr;
      // The first peer of the profile's WireGuard setting is used as the tunnel's peer; build
      // writes only one.
      NMWireGuardPeer* peer = wireGuard && nm_setting_wireguard_get_peers_len(wireGuard) > 0
                                  ? nm_setting_wireguard_get_peer(wireGuard, 0)
                                  : nullptr;
      if (peer && nm_wireguard_peer_get_public_key(peer)) {
        peerKey = nm_wireguard_peer_get_public_key(peer);
      }
    });
  }
  // The state is read over netlink after the lock is released. Missing WireGuard netlink support,
  // a missing peer key, or a key that is not 32 bytes gives false and no reply.
  auto family = wireGuardFamilyId();
  auto key = peerKey ? base64::decode(*peerKey) : std::nullopt;
  if (!family || !key || key->size() != 32) return false;
  WireGuardKey peer{};
  std::copy(key->begin(), key->end(), peer.begin());
  std::optional<Bytes> answer;
  // A failed state read still calls reply, with no answer.
  if (auto state = WireGuardNetlink(interfaceName_, *family).get()) {
    answer = answerProviderMessage(*state, interfaceName_, peer, message[0], std::time(nullptr));
  }
  reply(std::move(answer));
  return true;
}

std::shared_ptr<VPNTunnelSystem> openTunnelSystem(std::shared_ptr<VPNKeychain> keychain) {
  // NetworkManager profiles are preferred whenever connect finds NetworkManager running.
  if (auto networkManager = NetworkManagerTunnelSystem::connect(keychain)) {
    log::line("Corvane VPN: tunnel configurations are NetworkManager profiles");
    return networkManager;
  }
  log::line("Corvane VPN: NetworkManager does not answer; the tunnel is configured directly");
  // Default options: the records path from defaultRecordsPath() and the interface "ombrel0".
  return std::make_shared<DirectTunnelSystem>(std::move(keychain), DirectTunnelSystem::Options{});
}

}  // namespace ombrel
