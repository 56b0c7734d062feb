/*
 * Turns a tunnel configuration and its stored secret into a libnm connection object, and reads a
 * configuration back from one. build assembles the connection, WireGuard, IPv4, IPv6 and user
 * settings, and throws invalidConfiguration through require when libnm refuses a value. read looks
 * only at the "ombrel." user-data keys and at the connection's id, UUID and autoconnect flag. The
 * three booleans travel as one comma-separated flags value, written by flagsText and read back by
 * hasFlag.
 */
#include "CorvaneVPN/linux/vpn_network_manager_profile.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include "CorvaneVPN/vpn_error.h"
#include "base/base64.h"

namespace ombrel {
namespace {

constexpr const char* kEnabled = "enabled";
constexpr const char* kDisconnectOnSleep = "disconnect-on-sleep";
constexpr const char* kIncludeAllNetworks = "include-all-networks";

// Owns a GError that a libnm call fills, and frees it when the scope ends, including when require
// throws.
struct ErrorPtr {
  GError* error = nullptr;
  ~ErrorPtr() {
    if (error) g_error_free(error);
  }
};

void require(bool ok) {
  if (!ok) throw VPNError::invalidConfiguration();
}

// Requires c.protocol to be present; build checks that before it gets here. For example, enabled
// together with include-all-networks gives "enabled,include-all-networks".
std::string flagsText(const VPNTunnelConfiguration& c) {
  std::string text;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!text.empty()) text += ",";
    text += name;
  };
  add(c.enabled, kEnabled);
  add(c.protocol->disconnectOnSleep, kDisconnectOnSleep);
  add(c.protocol->includeAllNetworks, kIncludeAllNetworks);
  // A user-data value may not be empty; "none" stands for no flag.
  return text.empty() ? "none" : text;
}

// Matches whole comma-separated names only. "enabled,include-all-networks" holds "enabled" but not
// "enable", and an empty value or "none" holds no flag.
bool hasFlag(std::string_view flags, std::string_view name) {
  while (!flags.empty()) {
    auto comma = flags.find(',');
    if (flags.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Deleter for NMConnectionPtr; it skips a null pointer.
void GObjectUnref::operator()(void* object) const {
  if (object) g_object_unref(object);
}

NMConnectionPtr NetworkManagerProfile::build(const VPNTunnelConfiguration& configuration,
                                             const VPNStoredTunnel& secret,
                                             const std::string& interfaceName,
                                             bool withPrivateKey) {
  require(configuration.protocol.has_value());
  const auto& protocol = *configuration.protocol;
  // validatedMaterial runs before any libnm object exists, so a bad secret throws before anything
  // has been allocated.
  auto material = secret.validatedMaterial();
  const auto& plan = material.plan;
  NMConnectionPtr profile(nm_simple_connection_new());

  // A configuration without an identifier gets a fresh UUID from libnm, and save() later copies
  // that UUID back into the configuration.
  std::string uuid = configuration.identifier;
  if (uuid.empty()) {
    char* fresh = nm_utils_uuid_generate();
    uuid = fresh;
    g_free(fresh);
  }
  auto* connection = NM_SETTING_CONNECTION(nm_setting_connection_new());
  g_object_set(connection, NM_SETTING_CONNECTION_ID, configuration.localizedDescription.c_str(),
               NM_SETTING_CONNECTION_UUID, uuid.c_str(), NM_SETTING_CONNECTION_TYPE,
               NM_SETTING_WIREGUARD_SETTING_NAME, NM_SETTING_CONNECTION_INTERFACE_NAME,
               interfaceName.c_str(), NM_SETTING_CONNECTION_AUTOCONNECT,
               static_cast<gboolean>(configuration.onDemandEnabled), nullptr);
  // Each setting goes into the profile as soon as it is made, so when a later require throws, the
  // setting is freed along with the profile.
  nm_connection_add_setting(profile.get(), NM_SETTING(connection));

  auto* wireGuard = NM_SETTING_WIREGUARD(nm_setting_wireguard_new());
  g_object_set(wireGuard, NM_SETTING_WIREGUARD_LISTEN_PORT, static_cast<guint>(material.listenPort),
               NM_SETTING_WIREGUARD_MTU, static_cast<guint>(VPNTunnelPlan::mtu),
               NM_SETTING_WIREGUARD_PRIVATE_KEY_FLAGS,
               withPrivateKey ? NM_SETTING_SECRET_FLAG_NONE : NM_SETTING_SECRET_FLAG_NOT_SAVED,
               nullptr);
  if (withPrivateKey) {
    std::string key = base64::encode(secret.privateKey);
    g_object_set(wireGuard, NM_SETTING_WIREGUARD_PRIVATE_KEY, key.c_str(), nullptr);
    // Overwrites the Base64 copy of the key once it has been handed to libnm.
    std::fill(key.begin(), key.end(), '\0');
  }
  NMWireGuardPeer* peer = nm_wireguard_peer_new();
  // The && chain stops at the first value libnm refuses, and the peer is appended only when all
  // three values were taken.
  bool peerOk =
      nm_wireguard_peer_set_public_key(peer, base64::encode(plan.peerPublicKey()).c_str(), FALSE) &&
      nm_wireguard_peer_set_endpoint(peer, plan.endpoint().wireGuardValue().c_str(), FALSE) &&
      nm_wireguard_peer_append_allowed_ip(peer, (plan.peerAddress() + "/32").c_str(), FALSE);
  nm_wireguard_peer_set_persistent_keepalive(peer, VPNTunnelPlan::keepaliveSeconds);
  if (peerOk) nm_setting_wireguard_append_peer(wireGuard, peer);
  // This reference is released whether or not the peer was appended.
  nm_wireguard_peer_unref(peer);
  nm_connection_add_setting(profile.get(), NM_SETTING(wireGuard));
  require(peerOk);

  // This side's address alone; the peer's /32 is routed by the peer's allowed IP, and nothing
  // else goes through the tunnel.
  auto* ipv4 = NM_SETTING_IP_CONFIG(nm_setting_ip4_config_new());
  g_object_set(ipv4, NM_SETTING_IP_CONFIG_METHOD, NM_SETTING_IP4_CONFIG_METHOD_MANUAL,
               NM_SETTING_IP_CONFIG_NEVER_DEFAULT, TRUE, nullptr);
  ErrorPtr error;
  // When libnm cannot parse the local address, address is null and its GError is left in `error`,
  // which is freed when the scope ends.
  NMIPAddress* address = nm_ip_address_new(AF_INET, plan.localAddress().c_str(), 32, &error.error);
  if (address) {
    nm_setting_ip_config_add_address(ipv4, address);
    nm_ip_address_unref(address);
  }
  nm_connection_add_setting(profile.get(), NM_SETTING(ipv4));
  // Checked after ipv4 has been added, so the setting belongs to the profile when this throws.
  require(address != nullptr);
  auto* ipv6 = NM_SETTING_IP_CONFIG(nm_setting_ip6_config_new());
  g_object_set(ipv6, NM_SETTING_IP_CONFIG_METHOD, NM_SETTING_IP6_CONFIG_METHOD_DISABLED, nullptr);
  nm_connection_add_setting(profile.get(), NM_SETTING(ipv6));

  auto* user = NM_SETTING_USER(nm_setting_user_new());
  nm_connection_add_setting(profile.get(), NM_SETTING(user));
  nlohmann::json providerConfiguration = protocol.providerConfiguration;
  // The provider configuration is stored as the dump of a JSON object; read() keeps only its
  // string-valued entries.
  std::pair<const char*, std::string> data[] = {
      {providerKey, protocol.providerBundleIdentifier},
      {referenceKey, base64::encode(protocol.passwordReference)},
      {serverAddressKey, protocol.serverAddress},
      {flagsKey, flagsText(configuration)},
      {providerConfigurationKey, providerConfiguration.dump()},
  };
  for (const auto& [key, value] : data) {
    require(nm_setting_user_set_data(user, key, value.c_str(), nullptr));
  }

  // A final libnm check of the whole profile; failing it throws invalidConfiguration, like any
  // refused value.
  require(nm_connection_verify(profile.get(), nullptr));
  return profile;
}

std::optional<VPNTunnelConfiguration> NetworkManagerProfile::read(NMConnection* profile) {
  auto* user =
      NM_SETTING_USER(nm_connection_get_setting_by_name(profile, NM_SETTING_USER_SETTING_NAME));
  // A profile without the user setting, or without both the provider and the reference keys, gives
  // nothing.
  if (!user) return std::nullopt;
  auto value = [&](const char* key) -> std::optional<std::string> {
    const char* text = nm_setting_user_get_data(user, key);
    return text ? std::optional<std::string>(text) : std::nullopt;
  };
  auto provider = value(providerKey);
  auto reference = value(referenceKey);
  if (!provider || !reference) return std::nullopt;
  VPNTunnelConfiguration configuration;
  const char* uuid = nm_connection_get_uuid(profile);
  const char* id = nm_connection_get_id(profile);
  // A missing UUID or id becomes an empty string rather than refusing the profile.
  configuration.identifier = uuid ? uuid : "";
  configuration.localizedDescription = id ? id : "";
  auto* connection = nm_connection_get_setting_connection(profile);
  configuration.onDemandEnabled = connection && nm_setting_connection_get_autoconnect(connection);
  std::string flags = value(flagsKey).value_or("");
  configuration.enabled = hasFlag(flags, kEnabled);

  VPNTunnelProtocol protocol;
  protocol.providerBundleIdentifier = *provider;
  // A reference that is not valid Base64 becomes empty bytes rather than refusing the profile.
  protocol.passwordReference = base64::decode(*reference).value_or(Bytes{});
  protocol.serverAddress = value(serverAddressKey).value_or("");
  protocol.disconnectOnSleep = hasFlag(flags, kDisconnectOnSleep);
  protocol.includeAllNetworks = hasFlag(flags, kIncludeAllNetworks);
  // Parsing without exceptions gives a discarded value for bad text, which is not an object. A
  // damaged value therefore gives an empty provider configuration.
  auto parsed =
      nlohmann::json::parse(value(providerConfigurationKey).value_or("{}"), nullptr, false);
  if (parsed.is_object()) {
    for (const auto& [key, entry] : parsed.items()) {
      if (entry.is_string()) protocol.providerConfiguration[key] = entry.get<std::string>();
    }
  }
  configuration.protocol = std::move(protocol);
  return configuration;
}

}  // namespace ombrel
