// The NetworkManager profile of a tunnel configuration, checked with libnm's own objects and
// its keyfile writer (what NetworkManager would store), without a running NetworkManager.

#include "CorvaneVPN/linux/vpn_network_manager_profile.h"

#include <gtest/gtest.h>

#include "CorvaneVPN/linux/vpn_direct_tunnel_system.h"
#include "CorvaneVPN/linux/vpn_network_manager_system.h"
#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "base/base64.h"
#include "support/temp_home.h"
#include "vpn_fixture.h"

namespace ombrel {
namespace {

constexpr const char* kApplication = "com.tamsovern.ombrel.client";
constexpr const char* kProvider = "com.tamsovern.ombrel.client.vpn";

const crypto::X25519PrivateKey& privateKey() {
  static const crypto::X25519PrivateKey key(Bytes(32, 0x11));
  return key;
}

VPNStoredTunnel secret(const std::string& endpoint) {
  return {VPNTunnelPlan("198.19.4.7", "198.19.4.1", Bytes(32, 0x07), VPNEndpoint(endpoint, 51820)),
          privateKey(), 51821};
}

// What the controller saves.
VPNTunnelConfiguration prepared(std::string identifier = "") {
  VPNTunnelConfiguration c;
  c.identifier = std::move(identifier);
  c.protocol = VPNTunnelProfile::prepare(kApplication, kProvider, toBytes("file:0123"));
  c.protocol->providerConfiguration = {{"labDiagnosticAccessGroup", "group.test"}};
  c.localizedDescription = VPNTunnelProfile::description(kProvider);
  c.enabled = true;
  return c;
}

std::string keyfile(NMConnection* profile) {
  GError* error = nullptr;
  GKeyFile* file =
      nm_keyfile_write(profile, NM_KEYFILE_HANDLER_FLAGS_NONE, nullptr, nullptr, &error);
  EXPECT_TRUE(file) << (error ? error->message : "");
  if (error) g_error_free(error);
  if (!file) return {};
  gchar* data = g_key_file_to_data(file, nullptr, nullptr);
  std::string text = data;
  g_free(data);
  g_key_file_unref(file);
  return text;
}

TEST(NetworkManagerProfile, AWireGuardProfileWithOnePeerAndNoKeyOnDisk) {
  struct Case {
    std::string endpointAddress, endpoint;
  } cases[] = {{"203.0.113.5", "203.0.113.5:51820"}, {"2001:db8::1", "[2001:db8::1]:51820"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto profile =
        NetworkManagerProfile::build(prepared(), secret(c.endpointAddress), "ombrel-wg0", false);
    ASSERT_TRUE(profile);
    GError* error = nullptr;
    EXPECT_TRUE(nm_connection_verify(profile.get(), &error));
    if (error) g_error_free(error);
    EXPECT_STREQ(nm_connection_get_id(profile.get()), "Corvane VPN");
    EXPECT_STREQ(nm_connection_get_connection_type(profile.get()), "wireguard");
    EXPECT_STREQ(nm_connection_get_interface_name(profile.get()), "ombrel-wg0");
    EXPECT_FALSE(
        nm_setting_connection_get_autoconnect(nm_connection_get_setting_connection(profile.get())));

    auto* wireGuard = NM_SETTING_WIREGUARD(
        nm_connection_get_setting_by_name(profile.get(), NM_SETTING_WIREGUARD_SETTING_NAME));
    ASSERT_TRUE(wireGuard);
    EXPECT_EQ(nm_setting_wireguard_get_listen_port(wireGuard), 51821);
    EXPECT_EQ(nm_setting_wireguard_get_mtu(wireGuard), 1280u);
    EXPECT_EQ(nm_setting_wireguard_get_private_key(wireGuard), nullptr);
    EXPECT_EQ(nm_setting_wireguard_get_private_key_flags(wireGuard),
              NM_SETTING_SECRET_FLAG_NOT_SAVED);
    ASSERT_EQ(nm_setting_wireguard_get_peers_len(wireGuard), 1u);
    NMWireGuardPeer* peer = nm_setting_wireguard_get_peer(wireGuard, 0);
    EXPECT_EQ(nm_wireguard_peer_get_public_key(peer), base64::encode(Bytes(32, 0x07)));
    EXPECT_EQ(nm_wireguard_peer_get_endpoint(peer), c.endpoint);
    ASSERT_EQ(nm_wireguard_peer_get_allowed_ips_len(peer), 1u);
    EXPECT_STREQ(nm_wireguard_peer_get_allowed_ip(peer, 0, nullptr), "198.19.4.1/32");
    EXPECT_EQ(nm_wireguard_peer_get_persistent_keepalive(peer), 25);

    NMSettingIPConfig* ipv4 = nm_connection_get_setting_ip4_config(profile.get());
    ASSERT_TRUE(ipv4);
    EXPECT_STREQ(nm_setting_ip_config_get_method(ipv4), NM_SETTING_IP4_CONFIG_METHOD_MANUAL);
    ASSERT_EQ(nm_setting_ip_config_get_num_addresses(ipv4), 1u);
    NMIPAddress* address = nm_setting_ip_config_get_address(ipv4, 0);
    EXPECT_STREQ(nm_ip_address_get_address(address), "198.19.4.7");
    EXPECT_EQ(nm_ip_address_get_prefix(address), 32u);
    EXPECT_TRUE(nm_setting_ip_config_get_never_default(ipv4));

    auto text = keyfile(profile.get());
    EXPECT_NE(text.find("[wireguard]"), std::string::npos) << text;
    EXPECT_NE(text.find("listen-port=51821"), std::string::npos) << text;
    EXPECT_EQ(text.find("private-key="), std::string::npos) << "no key in NetworkManager's file";
    EXPECT_EQ(text.find(base64::encode(Bytes(32, 0x11))), std::string::npos);
  }
}

TEST(NetworkManagerProfile, AStartedTunnelsProfileCarriesTheKey) {
  auto profile =
      NetworkManagerProfile::build(prepared(), secret("203.0.113.5"), "ombrel-wg0", true);
  auto* wireGuard = NM_SETTING_WIREGUARD(
      nm_connection_get_setting_by_name(profile.get(), NM_SETTING_WIREGUARD_SETTING_NAME));
  EXPECT_EQ(nm_setting_wireguard_get_private_key(wireGuard), base64::encode(Bytes(32, 0x11)));
  EXPECT_EQ(nm_setting_wireguard_get_private_key_flags(wireGuard), NM_SETTING_SECRET_FLAG_NONE);
  EXPECT_TRUE(nm_connection_verify_secrets(profile.get(), nullptr));
}

TEST(NetworkManagerProfile, ReadsBackTheConfigurationAndIgnoresOtherProfiles) {
  auto original = prepared("5f0c2bd4-2f0a-4a43-9d7c-7d1b6c0e9a11");
  original.protocol->includeAllNetworks = true;
  auto profile = NetworkManagerProfile::build(original, secret("203.0.113.5"), "ombrel-wg0", false);
  EXPECT_EQ(NetworkManagerProfile::read(profile.get()), original);

  auto fresh = NetworkManagerProfile::build(prepared(), secret("203.0.113.5"), "ombrel-wg0", false);
  auto read = NetworkManagerProfile::read(fresh.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identifier.size(), 36u) << "a new configuration gets a UUID";

  NMConnectionPtr foreign(nm_simple_connection_new());
  EXPECT_EQ(NetworkManagerProfile::read(foreign.get()), std::nullopt);

  VPNTunnelConfiguration noProtocol;
  EXPECT_EQ(testing::vpnErrorOf([&] {
              NetworkManagerProfile::build(noProtocol, secret("203.0.113.5"), "ombrel-wg0", false);
            }),
            VPNError::Kind::invalidConfiguration);
  EXPECT_EQ(testing::vpnErrorOf([&] {
              NetworkManagerProfile::build(prepared("not a uuid"), secret("203.0.113.5"),
                                           "ombrel-wg0", false);
            }),
            VPNError::Kind::invalidConfiguration);
}

TEST(NetworkManagerTunnelSystem, WithoutNetworkManagerTheTunnelIsConfiguredDirectly) {
  test::TempHome home;
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
  auto keychain = std::make_shared<FileKeychain>(home.root() / "keychain.json");
  EXPECT_EQ(NetworkManagerTunnelSystem::connect(keychain), nullptr);
  auto system = openTunnelSystem(keychain);
  EXPECT_TRUE(std::dynamic_pointer_cast<DirectTunnelSystem>(system));
  EXPECT_TRUE(system->loadAll().empty());
  if (previous) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace ombrel
