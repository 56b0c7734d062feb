/*
 * Keeps tunnel configurations in a JSON records file and runs at most one WireGuard tunnel,
 * through a WireGuardDevice that this object opens itself. Every public method takes mutex_ and
 * reads the file fresh through read(); nothing is cached between calls, and save rewrites the
 * whole file atomically. start loads and checks the secret first, then opens the device and sets
 * its single peer, and only then records the identifier in active_. status, stop and
 * sendProviderMessage consult the device only for that identifier. The two free functions are
 * shared with the NetworkManager-based system.
 */
#include "CorvaneVPN/linux/vpn_direct_tunnel_system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_secret_store.h"
#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "OmbrelKit/uuid.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/xdg_dirs.h"

namespace ombrel {
namespace {

using nlohmann::json;

// Upper bound on the size of the records file in bytes; read() refuses anything longer.
constexpr std::size_t kMaxRecordsFile = 1 << 20;

// Copies `bytes` only when they are exactly the length of a key; any other size leaves the key
// value-initialized.
WireGuardKey keyFrom(ByteView bytes) {
  WireGuardKey key{};
  if (bytes.size() == key.size()) std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

DirectTunnelSystem::DirectTunnelSystem(std::shared_ptr<VPNKeychain> keychain, Options options)
    : keychain_(std::move(keychain)), options_(std::move(options)) {
  if (options_.recordsFile.empty()) options_.recordsFile = defaultRecordsPath();
}

DirectTunnelSystem::~DirectTunnelSystem() = default;

VPNStoredTunnel storedTunnelFor(const std::shared_ptr<VPNKeychain>& keychain,
                                const VPNTunnelConfiguration& configuration) {
  // A configuration without a protocol names no secret to load.
  if (!configuration.protocol) throw VPNError::invalidConfiguration();
  return VPNStoredTunnel::decode(
      VPNSecretStore(keychain).load(configuration.protocol->passwordReference));
}

std::optional<Bytes> answerProviderMessage(const WireGuardDeviceState& state,
                                           const std::string& interfaceName,
                                           const WireGuardKey& peerKey, std::uint8_t message,
                                           std::int64_t now) {
  const WireGuardPeerState* peer = state.peer(peerKey);
  if (!peer) return std::nullopt;
  // Message 0x01 answers with the peer's endpoint text. An empty endpoint, or the text "(none)",
  // gives no answer.
  if (message == 0x01) {
    if (peer->endpoint.empty() || peer->endpoint == "(none)") return std::nullopt;
    return toBytes(peer->endpoint);
  }
  if (message != 0x00) return std::nullopt;
  // The summary starts with the interface name and the first 8 Base64 characters of the peer's
  // key. For example, a handshake at 1000 read at now 1003 adds " handshake 3 s ago", and the max
  // with 0 keeps the age from going negative.
  std::string text =
      "wg " + interfaceName + " peer " +
      base64::encode(ByteView(peer->publicKey.data(), peer->publicKey.size())).substr(0, 8);
  // A handshake time of zero or less is reported as " no handshake".
  if (peer->lastHandshakeSeconds > 0) {
    text += " handshake " +
            std::to_string(std::max<std::int64_t>(0, now - peer->lastHandshakeSeconds)) + " s ago";
  } else {
    text += " no handshake";
  }
  text += " rx " + std::to_string(peer->rxBytes) + " tx " + std::to_string(peer->txBytes);
  // A long interface name must not push the answer past what the caller accepts.
  if (text.size() > VPNTunnelController::maxAnswerBytes)
    text.resize(VPNTunnelController::maxAnswerBytes);
  return toBytes(text);
}

std::filesystem::path DirectTunnelSystem::defaultRecordsPath() {
  return XdgDirs::dataHome() / "Ombrel Remote" / "tunnels.json";
}

std::string DirectTunnelSystem::encodeRecords(
    const std::vector<VPNTunnelConfiguration>& configurations) {
  json list = json::array();
  for (const auto& c : configurations) {
    json record = {{"identifier", c.identifier},
                   {"localizedDescription", c.localizedDescription},
                   {"enabled", c.enabled},
                   {"onDemandEnabled", c.onDemandEnabled}};
    if (c.protocol) {
      const auto& p = *c.protocol;
      record["protocol"] = {{"providerBundleIdentifier", p.providerBundleIdentifier},
                            {"serverAddress", p.serverAddress},
                            {"passwordReference", base64::encode(p.passwordReference)},
                            {"disconnectOnSleep", p.disconnectOnSleep},
                            {"includeAllNetworks", p.includeAllNetworks},
                            {"providerConfiguration", p.providerConfiguration}};
    }
    list.push_back(std::move(record));
  }
  // The output is pretty-printed with a two-space indent and ends with a newline. The password
  // reference bytes are stored as Base64 because JSON holds text.
  return json{{"configurations", list}}.dump(2) + "\n";
}

std::vector<VPNTunnelConfiguration> DirectTunnelSystem::decodeRecords(std::string_view text) {
  std::vector<VPNTunnelConfiguration> configurations;
  try {
    // parse and at() throw json exceptions on malformed text, missing keys or wrong types. The
    // catch turns all of them into invalidConfiguration, so callers see one kind of error.
    json document = json::parse(text);
    for (const auto& record : document.at("configurations")) {
      VPNTunnelConfiguration c;
      record.at("identifier").get_to(c.identifier);
      record.at("localizedDescription").get_to(c.localizedDescription);
      record.at("enabled").get_to(c.enabled);
      record.at("onDemandEnabled").get_to(c.onDemandEnabled);
      // A stored record must carry an identifier, because save() treats an empty one as a new
      // configuration and gives it a UUID.
      if (c.identifier.empty()) throw VPNError::invalidConfiguration();
      // The protocol object is optional, but when it is present all six of its fields are
      // required.
      if (record.contains("protocol")) {
        const auto& p = record.at("protocol");
        VPNTunnelProtocol protocol;
        p.at("providerBundleIdentifier").get_to(protocol.providerBundleIdentifier);
        p.at("serverAddress").get_to(protocol.serverAddress);
        auto reference = base64::decode(p.at("passwordReference").get<std::string>());
        if (!reference) throw VPNError::invalidConfiguration();
        protocol.passwordReference = std::move(*reference);
        p.at("disconnectOnSleep").get_to(protocol.disconnectOnSleep);
        p.at("includeAllNetworks").get_to(protocol.includeAllNetworks);
        p.at("providerConfiguration").get_to(protocol.providerConfiguration);
        c.protocol = std::move(protocol);
      }
      configurations.push_back(std::move(c));
    }
  } catch (const json::exception&) {
    throw VPNError::invalidConfiguration();
  }
  return configurations;
}

std::vector<VPNTunnelConfiguration> DirectTunnelSystem::read() const {
  std::error_code missing;
  // A missing file reads as no configurations. An error while checking whether it exists counts as
  // missing too.
  if (!std::filesystem::exists(options_.recordsFile, missing)) return {};
  std::ifstream file(options_.recordsFile, std::ios::binary);
  // Reads up to one byte past the limit, so a gcount above kMaxRecordsFile proves the file is too
  // long without reading all of it. For example, a 2 MiB file fills all kMaxRecordsFile + 1 bytes
  // and is refused.
  std::string text(kMaxRecordsFile + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad() || static_cast<std::size_t>(file.gcount()) > kMaxRecordsFile) {
    throw VPNError::unavailable();
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  // A damaged file is reported, not replaced: it may name secrets that would be orphaned.
  return decodeRecords(text);
}

std::vector<VPNTunnelConfiguration> DirectTunnelSystem::loadAll() {
  std::lock_guard lock(mutex_);
  return read();
}

void DirectTunnelSystem::save(VPNTunnelConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  auto all = read();
  // Works on a copy, so the caller's configuration gets its identifier only after the write has
  // succeeded.
  VPNTunnelConfiguration saved = configuration;
  if (saved.identifier.empty()) saved.identifier = UUID::random().uuidString();
  // A record with the same identifier is replaced in place, which keeps the file's order;
  // otherwise the record is appended.
  auto existing = std::find_if(all.begin(), all.end(),
                               [&](const auto& c) { return c.identifier == saved.identifier; });
  if (existing != all.end()) {
    *existing = saved;
  } else {
    all.push_back(saved);
  }
  // AtomicFile::write returns a failure (its step and text) when it cannot write. The file is
  // created 0600 and its parent directory 0700.
  if (auto failed = AtomicFile::write(options_.recordsFile, encodeRecords(all),
                                      {.mode = 0600, .parentMode = 0700})) {
    log::line("Corvane VPN: cannot save the tunnel configurations (" + failed->step + ": " +
              failed->text() + ")");
    throw VPNError::unavailable();
  }
  configuration.identifier = saved.identifier;
}

VPNTunnelConfiguration DirectTunnelSystem::reload(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  for (auto& c : read()) {
    if (c.identifier == identifier) return c;
  }
  throw VPNError::unavailable();
}

VPNConnectionStatus DirectTunnelSystem::status(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  // Only the running tunnel is asked of the device. It is connected while the device's control
  // answers a get, and disconnected when it does not.
  if (!identifier.empty() && identifier == active_ && device_.isOpen()) {
    return device_.control().get() ? VPNConnectionStatus::connected
                                   : VPNConnectionStatus::disconnected;
  }
  // Any other identifier is looked up in the records file: a known one is disconnected, an unknown
  // one invalid.
  auto all = read();
  bool known = std::any_of(all.begin(), all.end(),
                           [&](const auto& c) { return c.identifier == identifier; });
  return known ? VPNConnectionStatus::disconnected : VPNConnectionStatus::invalid;
}

void DirectTunnelSystem::start(const VPNTunnelConfiguration& configuration) {
  // The secret is read (and checked) before anything of the running tunnel changes.
  auto stored = storedTunnelFor(keychain_, configuration);
  auto material = stored.validatedMaterial();
  const auto& plan = material.plan;

  std::lock_guard lock(mutex_);
  // active_ is cleared before the device closes, so a failure below leaves no identifier pointing
  // at a closed device.
  active_.clear();
  device_.close();
  WireGuardDevice::Options device{.interfaceName = options_.interfaceName,
                                  .wireGuardGo = options_.wireGuardGo,
                                  .listenPort = material.listenPort,
                                  .address = plan.localAddress(),
                                  .prefixLength = 32,
                                  .peerAddress = plan.peerAddress(),
                                  .mtu = VPNTunnelPlan::mtu,
                                  .probe = options_.probe,
                                  .logPrefix = "Corvane VPN"};
  // The key travels to the device only as its UAPI hex line; the copy is wiped after.
  WireGuardKey privateKey = keyFrom(stored.privateKey);
  auto failed = device_.open(device, privateKey);
  privateKey.fill(0);
  // peerKey_ is kept so that sendProviderMessage can look this peer up in the device state.
  peerKey_ = keyFrom(plan.peerPublicKey());
  // The peer is set only once the device has opened. Its allowed IP is the peer's address /32
  // alone, and its keepalive comes from VPNTunnelPlan.
  if (!failed) {
    // An adopted interface (left by a process that died with its tunnel up) may hold other
    // peers; only this plan's peer stays.
    failed = device_.control().set("replace_peers=true\npublic_key=" + wireGuardKeyHex(peerKey_) +
                                   "\nendpoint=" + plan.endpoint().wireGuardValue() +
                                   "\nreplace_allowed_ips=true\nallowed_ip=" + plan.peerAddress() +
                                   "/32\npersistent_keepalive_interval=" +
                                   std::to_string(VPNTunnelPlan::keepaliveSeconds) + "\n");
  }
  // Either failure closes the device and leaves active_ empty, so status then reports this
  // configuration as disconnected.
  if (failed) {
    device_.close();
    log::line("Corvane VPN: the tunnel cannot start: " + *failed);
    throw VPNError::unavailable();
  }
  active_ = configuration.identifier;
  log::line("Corvane VPN: tunnel up on " + options_.interfaceName);
}

void DirectTunnelSystem::stop(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  // Stopping anything other than the running tunnel does nothing; this includes an empty
  // identifier when no tunnel runs.
  if (identifier.empty() || identifier != active_) return;
  device_.close();
  active_.clear();
  log::line("Corvane VPN: tunnel down on " + options_.interfaceName);
}

bool DirectTunnelSystem::sendProviderMessage(const std::string& identifier, ByteView message,
                                             ProviderReply reply) {
  std::optional<Bytes> answer;
  {
    std::lock_guard lock(mutex_);
    // Only a single byte, 0x00 or 0x01, sent to the running tunnel is taken. false tells the
    // caller the message was refused, and reply is never called.
    if (identifier.empty() || identifier != active_ || !device_.isOpen() || message.size() != 1 ||
        message[0] > 0x01) {
      return false;
    }
    // A failed state read leaves answer empty; reply is still called, with no answer.
    if (auto state = device_.control().get()) {
      answer = answerProviderMessage(*state, options_.interfaceName, peerKey_, message[0],
                                     std::time(nullptr));
    }
  }
  // reply runs after the lock is released, so a reply that calls back into this object can take
  // the lock again.
  reply(std::move(answer));
  return true;
}

}  // namespace ombrel
