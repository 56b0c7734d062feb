/*
 * Talks netlink directly to configure the kernel's WireGuard. It resolves the generic-netlink
 * family id, adds and deletes links over rtnetlink, and translates between UAPI key=value text and
 * WireGuard's netlink attributes. MessageBuilder lays out each request, exchange sends it on a
 * fresh socket and gathers the replies, and forEachAttribute walks the attributes in each answer.
 * set() runs encodeSet and then exchange. get() sends a dump request and passes every payload to
 * parseGet, which merges them into one WireGuardDeviceState. Each request opens and closes its own
 * socket, so nothing carries over between calls.
 */
#include "CorvaneVPN/linux/wireguard_netlink.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>

namespace ombrel {
namespace {

// Applies to each wait for data, not to the whole exchange: every recv restarts it, so a long dump
// can take longer.
constexpr int kTimeoutMs = 5000;

// A netlink message built attribute by attribute; nested attributes are closed by `end`.
class MessageBuilder {
 public:
  // nlmsg_len stays zero until finish() writes it, and exchange fills in nlmsg_seq.
  MessageBuilder(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    append(&header, sizeof(header));
  }

  // Pads after every piece to the 4-byte netlink alignment. The 11 bytes of "ombrel-wg0" plus NUL,
  // behind a 4-byte attribute header, give nla_len 15 and take 16 bytes.
  void append(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    data_.insert(data_.end(), bytes, bytes + size);
    data_.resize(NLMSG_ALIGN(data_.size()));
  }

  void put(std::uint16_t type, const void* data, std::size_t size) {
    // nla_len counts the header and payload but not the padding.
    nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
    append(&attribute, sizeof(attribute));
    append(data, size);
  }
  // Copies the raw bytes of the value, in host byte order.
  template <typename T>
  void put(std::uint16_t type, T value) {
    put(type, &value, sizeof(value));
  }
  void putString(std::uint16_t type, const std::string& text) {
    put(type, text.c_str(), text.size() + 1);
  }

  // Writes a nested header holding a placeholder length and returns its offset. end() patches the
  // length to cover everything appended since, inner padding included. begin/end pairs must close
  // innermost first.
  std::size_t begin(std::uint16_t type) {
    std::size_t at = data_.size();
    nlattr attribute{NLA_HDRLEN, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
    append(&attribute, sizeof(attribute));
    return at;
  }
  void end(std::size_t at) {
    auto length = static_cast<std::uint16_t>(data_.size() - at);
    std::memcpy(data_.data() + at, &length, sizeof(length));
  }

  // nlmsg_len is the first field of the header, so it is patched at offset 0. data_ is moved out,
  // and the builder is not used afterwards.
  Bytes finish() {
    auto length = static_cast<std::uint32_t>(data_.size());
    std::memcpy(data_.data(), &length, sizeof(length));
    return std::move(data_);
  }

 private:
  Bytes data_;
};

// Calls `visit(type, payload)` for each attribute in `bytes`; false when one overruns.
bool forEachAttribute(ByteView bytes, const std::function<bool(std::uint16_t, ByteView)>& visit) {
  while (bytes.size() >= NLA_HDRLEN) {
    nlattr attribute;
    std::memcpy(&attribute, bytes.data(), sizeof(attribute));
    // Rejects a length that cannot hold its own header or that runs past the remaining bytes.
    if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > bytes.size()) return false;
    // NLA_TYPE_MASK strips the nested and byte-order flag bits, so callers compare plain attribute
    // numbers.
    if (!visit(attribute.nla_type & NLA_TYPE_MASK,
               bytes.subspan(NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN))) {
      return false;
    }
    // The last attribute may lack its padding; the min keeps subspan inside the bytes.
    bytes = bytes.subspan(std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), bytes.size()));
  }
  return true;
}

template <typename T>
bool read(ByteView payload, T& out) {
  if (payload.size() < sizeof(T)) return false;
  std::memcpy(&out, payload.data(), sizeof(T));
  return true;
}

struct Reply {
  int error = 0;                // errno from the kernel or the socket; 0 on success
  std::vector<Bytes> payloads;  // each message after its netlink header
};

// Sends one request and collects its answer: an acknowledgement, or a dump up to NLMSG_DONE.
Reply exchange(int protocol, Bytes request) {
  Reply reply;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return {errno, {}};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::uint32_t sequence = 1;
  std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof(sequence));
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(request.size())) {
    reply.error = errno ? errno : EIO;
    ::close(fd);
    return reply;
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (bool done = false; !done;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) {
      reply.error = ETIMEDOUT;
      break;
    }
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A signal during recv is retried instead of counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reply.error = n < 0 ? errno : EIO;
      break;
    }
    ByteView rest(buffer.data(), static_cast<std::size_t>(n));
    while (rest.size() >= NLMSG_HDRLEN) {
      nlmsghdr header;
      std::memcpy(&header, rest.data(), sizeof(header));
      if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > rest.size()) {
        reply.error = EBADMSG;
        done = true;
        break;
      }
      ByteView payload = rest.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
      // NLMSG_ERROR carries a negative errno. An error of 0 is the acknowledgement, which leaves
      // reply.error at 0 and ends the exchange.
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (read(payload, error)) reply.error = -error.error;
        done = true;
      } else if (header.nlmsg_type == NLMSG_DONE) {
        done = true;
      } else {
        reply.payloads.emplace_back(payload.begin(), payload.end());
        // A message without NLM_F_MULTI is a complete answer. Dump parts carry the flag until
        // NLMSG_DONE.
        if (!(header.nlmsg_flags & NLM_F_MULTI)) done = true;
      }
      if (done) break;
      rest = rest.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
    }
  }
  ::close(fd);
  return reply;
}

// The whole text must be digits within max: "51820" passes, while "65536" with max 65535, "" and
// "+1" fail.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// "a.b.c.d:port" or "[v6]:port" as the sockaddr the kernel takes.
std::optional<Bytes> parseEndpoint(std::string_view text) {
  // rfind keeps colons inside brackets out of the split: "[fe80::1]:51820" gives host "[fe80::1]"
  // and port 51820. An unbracketed IPv6 host fails the IPv4 parse below.
  auto colon = text.rfind(':');
  std::uint64_t port = 0;
  if (colon == std::string_view::npos || !parseNumber(text.substr(colon + 1), 65535, port)) {
    return std::nullopt;
  }
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address.sin6_addr) != 1) {
      return std::nullopt;
    }
    auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return Bytes(bytes, bytes + sizeof(address));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  return Bytes(bytes, bytes + sizeof(address));
}

// Reads the family first to pick the struct to read. An unknown family or a short payload gives an
// empty string.
std::string formatEndpoint(ByteView payload) {
  char text[INET6_ADDRSTRLEN] = {};
  sa_family_t family = 0;
  if (!read(payload, family)) return {};
  if (family == AF_INET) {
    sockaddr_in address{};
    if (!read(payload, address)) return {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
  }
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    if (!read(payload, address)) return {};
    ::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(address.sin6_port));
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> wireGuardFamilyId() {
  MessageBuilder message(GENL_ID_CTRL, NLM_F_REQUEST);
  // Version 1 of the controller's GETFAMILY. The id is read from the attributes that follow the
  // generic header of the first reply.
  genlmsghdr header{CTRL_CMD_GETFAMILY, 1, 0};
  message.append(&header, sizeof(header));
  message.putString(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  auto reply = exchange(NETLINK_GENERIC, message.finish());
  if (reply.error != 0 || reply.payloads.empty()) return std::nullopt;
  std::optional<std::uint16_t> id;
  ByteView payload = reply.payloads.front();
  if (payload.size() < GENL_HDRLEN) return std::nullopt;
  forEachAttribute(payload.subspan(GENL_HDRLEN), [&](std::uint16_t type, ByteView value) {
    std::uint16_t number = 0;
    if (type == CTRL_ATTR_FAMILY_ID && read(value, number)) id = number;
    return true;
  });
  return id;
}

std::optional<std::string> createWireGuardLink(const std::string& interfaceName) {
  if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return "bad interface name";
  // NLM_F_EXCL makes an existing name fail with EEXIST. That becomes "exists", which
  // chooseWireGuardBackend and WireGuardDevice::open treat as an interface to reuse.
  MessageBuilder message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  message.append(&info, sizeof(info));
  message.putString(IFLA_IFNAME, interfaceName);
  // The link kind must sit nested inside IFLA_LINKINFO.
  auto linkInfo = message.begin(IFLA_LINKINFO);
  message.putString(IFLA_INFO_KIND, "wireguard");
  message.end(linkInfo);
  auto reply = exchange(NETLINK_ROUTE, message.finish());
  if (reply.error == EEXIST) return "exists";
  if (reply.error != 0)
    return std::string("cannot add a wireguard link: ") + std::strerror(reply.error);
  return std::nullopt;
}

void deleteLink(const std::string& interfaceName) {
  // A name with no interface gives index 0, and then nothing is sent. The kernel's answer is
  // ignored.
  unsigned index = ::if_nametoindex(interfaceName.c_str());
  if (index == 0) return;
  MessageBuilder message(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = static_cast<int>(index);
  message.append(&info, sizeof(info));
  (void)exchange(NETLINK_ROUTE, message.finish());
}

// Device keys must come before the first public_key. Each public_key opens a peer inside one
// WGDEVICE_A_PEERS nest, and a peer's allowed_ip lines share one WGPEER_A_ALLOWEDIPS nest. Peer
// flags are collected and written when the peer closes, so flag lines may appear anywhere within
// their peer.
std::optional<Bytes> WireGuardNetlink::encodeSet(std::string_view interfaceName,
                                                 std::uint16_t family, std::string_view lines,
                                                 std::string& error) {
  MessageBuilder message(family, NLM_F_REQUEST | NLM_F_ACK);
  genlmsghdr header{WG_CMD_SET_DEVICE, WG_GENL_VERSION, 0};
  message.append(&header, sizeof(header));
  message.putString(WGDEVICE_A_IFNAME, std::string(interfaceName));
  std::optional<std::size_t> peers, peer, allowedIPs;
  std::uint32_t peerFlags = 0;
  auto closePeer = [&] {
    if (!peer) return;
    if (allowedIPs) message.end(*allowedIPs);
    allowedIPs.reset();
    if (peerFlags) message.put<std::uint32_t>(WGPEER_A_FLAGS, peerFlags);
    message.end(*peer);
    peer.reset();
    peerFlags = 0;
  };
  auto fail = [&](std::string_view why, std::string_view line) {
    // The error quotes only the key part of the line, never its value.
    error = std::string(why) + ": " + std::string(line.substr(0, line.find('=')));
    return std::nullopt;
  };
  while (!lines.empty()) {
    auto newline = lines.find('\n');
    std::string_view line = lines.substr(0, newline);
    // A last line with no newline is consumed whole.
    lines.remove_prefix(newline == std::string_view::npos ? lines.size() : newline + 1);
    if (line.empty()) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("not key=value", line);
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    std::uint64_t number = 0;
    if (key == "private_key" || key == "public_key") {
      auto parsed = parseWireGuardKeyHex(value);
      if (!parsed) return fail("bad key", line);
      if (key == "private_key") {
        // A private_key, listen_port or replace_peers line after a peer would land inside the
        // peers nest, so each is refused there.
        if (peers) return fail("device key after a peer", line);
        message.put(WGDEVICE_A_PRIVATE_KEY, parsed->data(), parsed->size());
      } else {
        closePeer();
        if (!peers) peers = message.begin(WGDEVICE_A_PEERS);
        peer = message.begin(0);
        message.put(WGPEER_A_PUBLIC_KEY, parsed->data(), parsed->size());
      }
    } else if (key == "listen_port") {
      if (peers || !parseNumber(value, 65535, number)) return fail("bad listen port", line);
      message.put<std::uint16_t>(WGDEVICE_A_LISTEN_PORT, static_cast<std::uint16_t>(number));
    } else if (key == "replace_peers") {
      if (peers || value != "true") return fail("bad replace_peers", line);
      message.put<std::uint32_t>(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    } else if (!peer) {
      return fail("peer setting without a peer", line);
    } else if (key == "remove" || key == "update_only" || key == "replace_allowed_ips") {
      if (value != "true") return fail("bad flag", line);
      peerFlags |= key == "remove"        ? WGPEER_F_REMOVE_ME
                   : key == "update_only" ? WGPEER_F_UPDATE_ONLY
                                          : WGPEER_F_REPLACE_ALLOWEDIPS;
    } else if (key == "endpoint") {
      auto address = parseEndpoint(value);
      if (!address) return fail("bad endpoint", line);
      message.put(WGPEER_A_ENDPOINT, address->data(), address->size());
    } else if (key == "persistent_keepalive_interval") {
      if (!parseNumber(value, 65535, number)) return fail("bad keepalive", line);
      message.put<std::uint16_t>(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                 static_cast<std::uint16_t>(number));
    } else if (key == "allowed_ip") {
      auto slash = value.find('/');
      std::string address(value.substr(0, slash));
      in6_addr bytes{};
      std::uint16_t addressFamily = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
      std::uint64_t limit = addressFamily == AF_INET ? 32 : 128;
      if (slash == std::string_view::npos || !parseNumber(value.substr(slash + 1), limit, number) ||
          ::inet_pton(addressFamily, address.c_str(), &bytes) != 1) {
        return fail("bad allowed ip", line);
      }
      if (!allowedIPs) allowedIPs = message.begin(WGPEER_A_ALLOWEDIPS);
      auto entry = message.begin(0);
      message.put<std::uint16_t>(WGALLOWEDIP_A_FAMILY, addressFamily);
      // in6_addr is large enough for either family; only the first 4 bytes are sent for IPv4.
      message.put(WGALLOWEDIP_A_IPADDR, &bytes, addressFamily == AF_INET ? 4 : 16);
      message.put<std::uint8_t>(WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(number));
      message.end(entry);
    } else {
      // Any other key, such as preshared_key, fails the whole request.
      return fail("not supported by the kernel path", line);
    }
  }
  // Closes whichever nests are still open at the end of the text.
  closePeer();
  if (peers) message.end(*peers);
  return message.finish();
}

// The kernel may split a dump across several messages. Each payload is walked, and peers are
// collected into one state. A peer must carry a public key of exactly the key size, or the whole
// parse fails.
std::optional<WireGuardDeviceState> WireGuardNetlink::parseGet(const std::vector<Bytes>& payloads) {
  WireGuardDeviceState state;
  auto parsePeer = [&](ByteView attributes) {
    WireGuardPeerState peer;
    bool hasKey = false;
    bool good = forEachAttribute(attributes, [&](std::uint16_t type, ByteView value) {
      switch (type) {
        case WGPEER_A_PUBLIC_KEY:
          if (value.size() != peer.publicKey.size()) return false;
          std::memcpy(peer.publicKey.data(), value.data(), value.size());
          hasKey = true;
          return true;
        case WGPEER_A_ENDPOINT:
          peer.endpoint = formatEndpoint(value);
          return true;
        case WGPEER_A_LAST_HANDSHAKE_TIME: {
          std::int64_t seconds = 0;
          if (!read(value, seconds)) return false;
          peer.lastHandshakeSeconds = seconds;
          return true;
        }
        case WGPEER_A_RX_BYTES:
          return read(value, peer.rxBytes);
        case WGPEER_A_TX_BYTES:
          return read(value, peer.txBytes);
        case WGPEER_A_ALLOWEDIPS:
          return forEachAttribute(value, [&](std::uint16_t, ByteView entry) {
            std::uint16_t family = 0;
            std::uint8_t cidr = 0;
            Bytes address;
            bool ok = forEachAttribute(entry, [&](std::uint16_t field, ByteView v) {
              if (field == WGALLOWEDIP_A_FAMILY) return read(v, family);
              if (field == WGALLOWEDIP_A_CIDR_MASK) return read(v, cidr);
              if (field == WGALLOWEDIP_A_IPADDR) address.assign(v.begin(), v.end());
              return true;
            });
            char text[INET6_ADDRSTRLEN] = {};
            std::size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
            if (!ok || size == 0 || address.size() != size) return false;
            ::inet_ntop(family, address.data(), text, sizeof(text));
            peer.allowedIPs.push_back(std::string(text) + "/" + std::to_string(cidr));
            return true;
          });
        default:
          return true;
      }
    });
    if (!good || !hasKey) return false;
    // A peer with many allowed IPs continues in the next message under the same key.
    if (!state.peers.empty() && state.peers.back().publicKey == peer.publicKey) {
      auto& last = state.peers.back();
      last.allowedIPs.insert(last.allowedIPs.end(), peer.allowedIPs.begin(), peer.allowedIPs.end());
    } else {
      state.peers.push_back(std::move(peer));
    }
    return true;
  };
  // An empty dump yields nothing, not an empty state.
  if (payloads.empty()) return std::nullopt;
  for (const auto& payload : payloads) {
    if (payload.size() < GENL_HDRLEN) return std::nullopt;
    bool good = forEachAttribute(ByteView(payload).subspan(GENL_HDRLEN), [&](std::uint16_t type,
                                                                             ByteView value) {
      switch (type) {
        case WGDEVICE_A_LISTEN_PORT:
          return read(value, state.listenPort);
        case WGDEVICE_A_PRIVATE_KEY:
          // hasPrivateKey is true when the attribute holds any non-zero byte.
          state.hasPrivateKey = std::any_of(value.begin(), value.end(), [](auto b) { return b; });
          return true;
        case WGDEVICE_A_PEERS:
          return forEachAttribute(value, [&](std::uint16_t, ByteView p) { return parsePeer(p); });
        default:
          return true;
      }
    });
    if (!good) return std::nullopt;
  }
  return state;
}

std::optional<std::string> WireGuardNetlink::set(std::string_view lines) const {
  std::string error;
  auto message = encodeSet(interfaceName_, family_, lines, error);
  // A text the encoder rejects never reaches the kernel; both kinds of error come back as text.
  if (!message) return "the kernel's WireGuard cannot take the configuration (" + error + ")";
  auto reply = exchange(NETLINK_GENERIC, std::move(*message));
  if (reply.error != 0) {
    return std::string("the kernel's WireGuard refused the configuration (") +
           std::strerror(reply.error) + ")";
  }
  return std::nullopt;
}

std::optional<WireGuardDeviceState> WireGuardNetlink::get() const {
  // WG_CMD_GET_DEVICE is asked as a dump. Any socket error, kernel error or parse failure yields
  // nothing.
  MessageBuilder message(family_, NLM_F_REQUEST | NLM_F_DUMP);
  genlmsghdr header{WG_CMD_GET_DEVICE, WG_GENL_VERSION, 0};
  message.append(&header, sizeof(header));
  message.putString(WGDEVICE_A_IFNAME, interfaceName_);
  auto reply = exchange(NETLINK_GENERIC, message.finish());
  if (reply.error != 0) return std::nullopt;
  return parseGet(reply.payloads);
}

}  // namespace ombrel
