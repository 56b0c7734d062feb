/*
 * Implements the wireguard-go side of `WireGuardControl`: keys go to and from 64 hex digits, and
 * each set or get opens a fresh Unix socket to `socketPath_` through `exchange`. `set` sends
 * "set=1" with the caller's lines and reads the errno the device answers with. `get` sends "get=1"
 * and passes the reply to `parseGet`, which builds a `WireGuardDeviceState` from the key=value
 * lines.
 */
#include "CorvaneVPN/linux/wireguard_uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ombrel {
namespace {

// The size is checked only before each read, so a buffer can pass 1 MiB by at most one 4096-byte
// chunk before reading stops with no reply.
constexpr std::size_t kMaxReply = 1 << 20;
// The limit applies to each poll, not to the whole exchange, so a device that keeps sending bytes
// can take longer than this.
constexpr int kTimeoutMs = 5000;

// The whole text must be a number: "12x" and an empty text both fail, while a leading '-' is
// accepted.
bool parseInt(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// High nibble first, lowercase: a byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
std::string wireGuardKeyHex(const WireGuardKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Either letter case is accepted; a text of the wrong length or with any non-hex character gives
// nothing.
std::optional<WireGuardKey> parseWireGuardKeyHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  WireGuardKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Returns the first peer with that key; the pointer is valid only while `peers` is not changed.
const WireGuardPeerState* WireGuardDeviceState::peer(const WireGuardKey& key) const {
  for (const auto& p : peers) {
    if (p.publicKey == key) return &p;
  }
  return nullptr;
}

std::string WireGuardUAPI::socketPathFor(std::string_view interfaceName) {
  return "/var/run/wireguard/" + std::string(interfaceName) + ".sock";
}

std::optional<std::string> WireGuardUAPI::exchange(std::string_view request) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating zero, which is why the check uses >=.
  if (socketPath_.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A send that fails or returns 0 leaves `sent` short, so the read loop below is skipped and
      // nothing is returned.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string buffer;
    // The reply is complete at the blank line after "errno=N"; a device that stalls or talks
    // without end is given up on rather than hanging the daemon.
    while (sent == request.size() && buffer.size() < kMaxReply) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, kTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // The search covers the whole buffer each time, because "errno=" and the blank line may
      // arrive in different chunks.
      auto at = buffer.find("errno=");
      if (at != std::string::npos && buffer.find("\n\n", at) != std::string::npos) {
        reply = std::move(buffer);
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

std::optional<std::string> WireGuardUAPI::set(std::string_view lines) const {
  std::string request = "set=1\n";
  request.append(lines);
  request.push_back('\n');
  auto reply = exchange(request);
  if (!reply) return "the WireGuard device does not answer";
  auto at = reply->find("errno=");
  std::int64_t code = -1;
  auto end = reply->find('\n', at);
  // `exchange` only returns text that contains "errno=" followed by "\n\n", so `at` and `end` are
  // both found; "errno=0" succeeds, while "errno=22" is returned as the refusal text.
  if (!parseInt(std::string_view(*reply).substr(at + 6, end - at - 6), code) || code != 0) {
    return "the WireGuard device refused the configuration (" + reply->substr(at, end - at) + ")";
  }
  return std::nullopt;
}

std::optional<WireGuardDeviceState> WireGuardUAPI::get() const {
  // The empty line ends the request; no lines follow "get=1".
  auto reply = exchange("get=1\n\n");
  if (!reply) return std::nullopt;
  return parseGet(*reply);
}

// Reading stops at the first blank line; keys it does not know are skipped, and peer keys are
// ignored until a public_key line starts a peer.
std::optional<WireGuardDeviceState> WireGuardUAPI::parseGet(std::string_view reply) {
  WireGuardDeviceState state;
  WireGuardPeerState* peer = nullptr;
  bool sawErrno = false;
  while (!reply.empty()) {
    auto newline = reply.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view line = reply.substr(0, newline);
    reply.remove_prefix(newline + 1);
    if (line.empty()) break;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    std::int64_t number = 0;
    if (key == "errno") {
      if (!parseInt(value, number) || number != 0) return std::nullopt;
      sawErrno = true;
    } else if (key == "private_key") {
      // Only the presence of a private key is recorded; its value is dropped.
      state.hasPrivateKey = true;
    } else if (key == "listen_port") {
      if (!parseInt(value, number) || number < 0 || number > 65535) return std::nullopt;
      state.listenPort = static_cast<std::uint16_t>(number);
    } else if (key == "public_key") {
      auto parsed = parseWireGuardKeyHex(value);
      if (!parsed) return std::nullopt;
      peer = &state.peers.emplace_back();
      peer->publicKey = *parsed;
    } else if (peer && key == "endpoint") {
      peer->endpoint = value;
    } else if (peer && key == "allowed_ip") {
      peer->allowedIPs.emplace_back(value);
    } else if (peer && key == "last_handshake_time_sec") {
      if (!parseInt(value, number)) return std::nullopt;
      peer->lastHandshakeSeconds = number;
    } else if (peer && (key == "rx_bytes" || key == "tx_bytes")) {
      if (!parseInt(value, number) || number < 0) return std::nullopt;
      (key == "rx_bytes" ? peer->rxBytes : peer->txBytes) = static_cast<std::uint64_t>(number);
    }
  }
  // A reply without an errno line counts as broken, even if every field in it parsed.
  if (!sawErrno) return std::nullopt;
  return state;
}

}  // namespace ombrel
