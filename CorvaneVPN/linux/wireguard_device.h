#pragma once

// One WireGuard interface, run by the kernel when it has WireGuard, else by wireguard-go. Used
// by the host's tunnel manager (198.19.4.1/24 for every client) and by the direct tunnel of a
// client (its address /32 with a route to the one peer).
//
// Backend: the kernel's when the generic-netlink family "wireguard" answers or adding a link of
// kind "wireguard" succeeds (which loads the module where that is allowed); wireguard-go
// otherwise. The choice is logged.
//
// Lifecycle: open() adopts an interface that already answers (a previous owner that died
// without cleaning up left it, with its peers) or creates it: a kernel link, or wireguard-go
// started in the foreground as a child. Then it sets the key and port, the address, MTU and up
// flag. close() stops the child it started, which removes the interface and every peer on it,
// or deletes the link.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneVPN/linux/wireguard_uapi.h"

namespace ombrel {

enum class WireGuardBackend { kernel, wireguardGo };

// How the backend is found; the defaults ask the running kernel.
struct WireGuardProbe {
  std::function<std::optional<std::uint16_t>()> family;
  // Adds the link; an error text, "exists" when it is already there.
  std::function<std::optional<std::string>(const std::string&)> createLink;

  static WireGuardProbe system();
};

struct WireGuardChoice {
  WireGuardBackend backend = WireGuardBackend::wireguardGo;
  std::uint16_t family = 0;  // the kernel's, when backend is kernel
  bool linkCreated = false;  // the kernel path already made the link
  std::string reason;        // for the log
};

// The kernel when its family answers, or appears once a link could be added; wireguard-go
// otherwise (a link added on the way is deleted through `deleteLink`).
WireGuardChoice chooseWireGuardBackend(const WireGuardProbe& probe,
                                       const std::string& interfaceName,
                                       const std::function<void(const std::string&)>& deleteLink);

class WireGuardDevice {
 public:
  struct Options {
    std::string interfaceName = "ombrel-wg0";
    std::string wireGuardGo = "wireguard-go";
    std::uint16_t listenPort = 51820;
    std::string address = "198.19.4.1";
    int prefixLength = 24;
    // Set for a point-to-point tunnel: the kernel then routes exactly this address to it.
    std::string peerAddress;
    int mtu = 0;  // 0 leaves the default
    // Null asks the running kernel; tests hand in their own.
    std::shared_ptr<WireGuardProbe> probe;
    // The log's name for the owner ("tunnel manager", "Corvane VPN").
    std::string logPrefix = "tunnel manager";
  };

  WireGuardDevice() = default;
  WireGuardDevice(const WireGuardDevice&) = delete;
  WireGuardDevice& operator=(const WireGuardDevice&) = delete;
  ~WireGuardDevice() { close(); }

  // Returns an error text, or nothing once the interface is up with the key.
  std::optional<std::string> open(const Options& options, const WireGuardKey& privateKey);
  void close();

  // The interface's configuration; valid while open.
  const WireGuardControl& control() const { return *control_; }
  WireGuardBackend backend() const { return backend_; }
  bool adopted() const { return adopted_; }
  bool isOpen() const { return open_; }
  // True when the wireguard-go this device started has exited (it is reaped then).
  bool reapChild();

 private:
  std::optional<std::string> startWireGuardGo(const Options& options);

  std::unique_ptr<WireGuardControl> control_ = std::make_unique<WireGuardUAPI>("");
  WireGuardBackend backend_ = WireGuardBackend::wireguardGo;
  std::string interfaceName_;
  pid_t child_ = -1;
  bool adopted_ = false;
  bool open_ = false;
};

}  // namespace ombrel
