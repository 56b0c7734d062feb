// The tunnel manager's parsers on untrusted bytes. The first byte picks: 0, a request line as
// a local user sends it (to a manager whose device cannot be reached, so every request must
// be answered with one decodable error line); 1, an endpoint text, which when accepted must
// read back the same from its WireGuard form; 2, a UAPI "get" reply.
#include <cstdint>
#include <cstdlib>

#include "CorvaneVPN/corvane_tunnel_manager.h"
#include "CorvaneVPN/linux/wireguard_uapi.h"
#include "OmbrelKit/nv_json.h"
#include "base/log.h"
#include "tools/ombrel-tunnel-manager/tunnel_sessions.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (log::setSink([](std::string_view) {}), true);
  (void)silenced;
  if (size == 0 || size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const WireGuardUAPI unreachable("/nonexistent/ombrel-fuzz.sock");
      TunnelSessions sessions(unreachable, {.endpoint = VPNEndpoint("192.0.2.1", 51820)});
      std::string reply = sessions.handleLine(text, 1000, 1'900'000'000);
      if (reply.find('\n') != std::string::npos) std::abort();
      auto decoded = NVJSON::tryDecode<CorvaneTunnelManager::Reply>(toBytes(reply));
      if (!decoded || decoded->ok || !decoded->error) std::abort();
      if (!sessions.sessions().empty()) std::abort();
      break;
    }
    case 1: {
      auto endpoint = TunnelSessions::parseEndpoint(text);
      if (endpoint && TunnelSessions::parseEndpoint(endpoint->wireGuardValue()) != endpoint) {
        std::abort();
      }
      break;
    }
    default:
      (void)WireGuardUAPI::parseGet(text);
      break;
  }
  return 0;
}
