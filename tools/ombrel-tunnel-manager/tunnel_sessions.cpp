#include "tunnel_sessions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneVPN/vpn_addresses.h"
#include "OmbrelKit/nv_json.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/log.h"

namespace ombrel {
namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr int kFirstOctet = 2, kLastOctet = 254;

std::string addressFor(int octet) { return "198.19.4." + std::to_string(octet); }

bool isOwnerKey(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<VPNEndpoint> TunnelSessions::parseEndpoint(std::string_view text) {
  std::string_view address, port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  try {
    return VPNEndpoint(std::string(address), static_cast<std::uint16_t>(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::optional<VPNEndpoint> firstIPv4Endpoint(const std::string& skipInterface, std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<VPNEndpoint> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    if (skipInterface == a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                sizeof(text));
    try {
      found = VPNEndpoint(text, port);
    } catch (const std::exception&) {
    }
  }
  ::freeifaddrs(list);
  return found;
}

TunnelSessions::Reply failure(std::string error) {
  return {.ok = false, .error = std::move(error)};
}

std::string encodeReply(const TunnelSessions::Reply& reply) {
  Bytes line = NVJSON::encode(reply);
  return std::string(line.begin(), line.end());
}

}  // namespace

std::string TunnelSessions::Session::clientAddress() const { return addressFor(addressOctet); }

TunnelSessions::TunnelSessions(const WireGuardControl& device, Options options)
    : device_(device), options_(std::move(options)) {}

std::string TunnelSessions::errorLine(std::string_view error) {
  return encodeReply(failure(std::string(error)));
}

std::string TunnelSessions::handleLine(std::string_view line, uid_t uid, std::int64_t now) {
  if (line.size() > kMaxLine) return errorLine("request too long");
  std::optional<Request> request;
  try {
    request = NVJSON::tryDecode<Request>(toBytes(line));
  } catch (const std::exception&) {
  }
  if (!request) return errorLine("malformed request");
  return encodeReply(handle(*request, uid, now));
}

TunnelSessions::Reply TunnelSessions::handle(const Request& request, uid_t uid, std::int64_t now) {
  using Operation = CorvaneTunnelManager::Operation;
  if (request.operation == Operation::activate) return activate(request, uid, now);

  auto found = sessions_.find(request.session.uuidString());
  if (found == sessions_.end() || found->second.uid != uid) return failure("unknown session");
  Session& session = found->second;
  std::optional<std::string> error;
  switch (request.operation) {
    case Operation::stop:
      error = removePeer(session.clientKey);
      if (error) return failure(*error);
      sessions_.erase(found);
      save();
      return {.ok = true};
    case Operation::endpoint: {
      auto endpoint = parseEndpoint(request.endpoint);
      if (!endpoint) return failure("invalid endpoint");
      error = device_.set("public_key=" + wireGuardKeyHex(session.clientKey) +
                          "\nupdate_only=true\nendpoint=" + endpoint->wireGuardValue() + "\n");
      if (error) return failure(*error);
      break;
    }
    default:  // renew
      break;
  }
  session.lastActivity = now;
  save();
  Reply reply = sessionReply(session, error);
  return error ? failure(*error) : reply;
}

TunnelSessions::Reply TunnelSessions::activate(const Request& request, uid_t uid,
                                               std::int64_t now) {
  auto decoded = base64::decode(request.key);
  if (!decoded || decoded->size() != 32) return failure("the client key is not 32 bytes");
  WireGuardKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  if (key == WireGuardKey{}) return failure("the client key is all zeros");
  if (!isOwnerKey(request.owner)) return failure("the owner is not 64 lower-case hex digits");

  std::string id = request.session.uuidString();
  std::set<std::string> replaced;
  for (const auto& [otherId, other] : sessions_) {
    if (otherId != id && other.clientKey != key) continue;
    if (other.uid != uid) return failure("the session or client key belongs to another user");
    replaced.insert(otherId);
  }
  auto holder = [&](int octet) -> const Session* {
    for (const auto& [otherId, other] : sessions_) {
      if (other.addressOctet == octet && !replaced.contains(otherId)) return &other;
    }
    return nullptr;
  };
  int octet = kFirstOctet;
  if (request.dynamicAddress) {
    while (octet <= kLastOctet && holder(octet)) ++octet;
    if (octet > kLastOctet) return failure("no free tunnel address");
  } else if (const Session* other = holder(octet)) {
    if (other->uid != uid || other->owner != request.owner) {
      return failure(std::string(VPNAddresses::defaultClientAddress) +
                     " is in use by another session");
    }
    replaced.insert(other->session.uuidString());
  }

  Session session{.session = request.session,
                  .clientKey = key,
                  .addressOctet = octet,
                  .owner = request.owner,
                  .uid = uid,
                  .lastActivity = now};
  std::optional<std::string> error;
  Reply reply = sessionReply(session, error);
  if (error) return failure(*error);

  for (const auto& otherId : replaced) {
    auto other = sessions_.find(otherId);
    if (other->second.clientKey != key) error = removePeer(other->second.clientKey);
    if (error) return failure(*error);
    sessions_.erase(other);
  }
  error =
      device_.set("public_key=" + wireGuardKeyHex(key) +
                  "\nreplace_allowed_ips=true\nallowed_ip=" + session.clientAddress() + "/32\n");
  if (error) {
    // The key may have been an older session's peer, which is gone from the books now.
    removePeer(key);
    save();
    return failure(*error);
  }
  sessions_.emplace(id, std::move(session));
  save();
  return reply;
}

TunnelSessions::Reply TunnelSessions::sessionReply(const Session& session,
                                                   std::optional<std::string>& error) const {
  std::optional<VPNEndpoint> endpoint = options_.endpoint;
  if (!endpoint) {
    auto state = device_.get();
    if (!state) {
      error = "the WireGuard device does not answer";
      return {};
    }
    endpoint = firstIPv4Endpoint(options_.interfaceName, state->listenPort);
    if (!endpoint) {
      error = "no IPv4 address to offer as the endpoint";
      return {};
    }
  }
  return {.ok = true,
          .publicKey = base64::encode(options_.hostPublicKey),
          .endpoint = endpoint->wireGuardValue(),
          .clientAddress = session.clientAddress()};
}

std::optional<std::string> TunnelSessions::removePeer(const WireGuardKey& key) const {
  return device_.set("public_key=" + wireGuardKeyHex(key) + "\nremove=true\n");
}

void TunnelSessions::sweep(std::int64_t now) {
  auto state = device_.get();
  if (!state) {
    log::line("tunnel manager: the WireGuard device does not answer; nothing swept");
    return;
  }
  bool changed = false;
  std::vector<WireGuardKey> expired;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& session = it->second;
    const WireGuardPeerState* peer = state->peer(session.clientKey);
    bool present = peer && std::ranges::find(peer->allowedIPs, session.clientAddress() + "/32") !=
                               peer->allowedIPs.end();
    std::int64_t lastSeen =
        std::max(session.lastActivity, peer ? peer->lastHandshakeSeconds : std::int64_t{0});
    if (present && now - lastSeen < options_.idleSeconds) {
      ++it;
      continue;
    }
    log::line("tunnel manager: session " + it->first + (present ? " expired" : " lost its peer"));
    // An expired session's peer goes now; a lost one's leftovers, if any, go with the strays.
    if (present) {
      removePeer(session.clientKey);
      expired.push_back(session.clientKey);
    }
    it = sessions_.erase(it);
    changed = true;
  }
  for (const auto& peer : state->peers) {
    bool accounted = std::ranges::find(expired, peer.publicKey) != expired.end() ||
                     std::ranges::any_of(sessions_, [&](const auto& entry) {
                       return entry.second.clientKey == peer.publicKey;
                     });
    if (!accounted) {
      log::line("tunnel manager: removing a peer no session accounts for");
      removePeer(peer.publicKey);
    }
  }
  if (changed) save();
}

void TunnelSessions::restore(std::int64_t now) {
  std::ifstream in(options_.sessionsFile);
  if (in) {
    try {
      auto saved = nlohmann::json::parse(in);
      for (const auto& entry : saved.at("sessions")) {
        auto id = UUID::parse(entry.at("session").get<std::string>());
        auto key = base64::decode(entry.at("key").get<std::string>());
        int octet = entry.at("address").get<int>();
        bool clash = std::ranges::any_of(sessions_, [&](const auto& entry) {
          return entry.second.addressOctet == octet ||
                 (key && std::ranges::equal(entry.second.clientKey, *key));
        });
        if (!id || !key || key->size() != 32 || octet < kFirstOctet || octet > kLastOctet ||
            clash) {
          continue;
        }
        Session session{.session = *id,
                        .addressOctet = octet,
                        .owner = entry.at("owner").get<std::string>(),
                        .uid = entry.at("uid").get<uid_t>(),
                        .lastActivity = now};
        std::copy(key->begin(), key->end(), session.clientKey.begin());
        sessions_.emplace(id->uuidString(), std::move(session));
      }
    } catch (const std::exception&) {
      log::line("tunnel manager: the saved sessions are unreadable; starting without them");
      sessions_.clear();
    }
  }
  sweep(now);
  save();
}

void TunnelSessions::save() const {
  if (options_.sessionsFile.empty()) return;
  auto list = nlohmann::json::array();
  for (const auto& [id, session] : sessions_) {
    list.push_back({{"session", id},
                    {"key", base64::encode(session.clientKey)},
                    {"address", session.addressOctet},
                    {"owner", session.owner},
                    {"uid", session.uid}});
  }
  nlohmann::json document = {{"sessions", list}};
  if (auto failed = AtomicFile::write(options_.sessionsFile, document.dump() + "\n",
                                      {.mode = 0600, .parentMode = 0700})) {
    log::line("tunnel manager: cannot save the sessions: " + failed->text());
  }
}

}  // namespace ombrel
