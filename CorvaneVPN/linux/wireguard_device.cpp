/*
 * Brings up one WireGuard interface, either on the kernel's WireGuard over netlink or on a
 * userspace program spawned as a child, then gives it its key, listen port, IPv4 address, netmask,
 * optional peer address, MTU and up flag. open() first checks whether a control socket for the
 * name already answers and adopts it. Otherwise chooseWireGuardBackend asks the probe; the kernel
 * path makes a WireGuardNetlink the control, and the other path starts the child and polls its
 * socket. close() undoes whichever path ran. Any failure inside open() calls close(), so open_ is
 * false again after an error.
 */
#include "CorvaneVPN/linux/wireguard_device.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CorvaneVPN/linux/wireguard_netlink.h"
#include "base/log.h"

// Read below to copy the daemon's whole environment into the child, which then gets two more
// variables of its own.
extern char** environ;

namespace ombrel {
namespace {

// wireguard-go needs a moment to create the tun device and its socket; a minute covers a
// loaded machine, and a child that exits early is noticed at once.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// Every step works on a single ifreq that names the interface. A step runs only if none before it
// failed, so the first error text is the one returned and later ioctls are skipped. Returns
// nothing when all steps succeeded.
std::optional<std::string> addressAndUp(const WireGuardDevice::Options& options) {
  const std::string& name = options.interfaceName;
  // IFNAMSIZ counts the terminating NUL, so the name may hold at most IFNAMSIZ-1 characters. This
  // check also keeps the memcpy below inside ifr_name.
  if (name.size() >= IFNAMSIZ) return "interface name too long";
  // ioctls rather than running ip(8): the owners need no other program and no parsing.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
  std::optional<std::string> failed;
  // Writes an IPv4 sockaddr into one of ifr's slots. A bad address is recorded as the failure, and
  // the request that follows is then skipped.
  auto inet = [&](sockaddr& slot, const std::string& text) {
    auto* in = reinterpret_cast<sockaddr_in*>(&slot);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1 && !failed) {
      failed = "not an IPv4 address: " + text;
    }
  };
  auto request = [&](unsigned long code, const char* what) {
    if (!failed && ::ioctl(fd, code, &ifr) != 0) {
      failed = std::string(what) + ": " + std::strerror(errno);
    }
  };
  inet(ifr.ifr_addr, options.address);
  request(SIOCSIFADDR, "set address");
  std::uint32_t mask = options.prefixLength <= 0
                           ? 0
                           : ~std::uint32_t{0} << (32 - std::min(options.prefixLength, 32));
  // ifr_netmask, ifr_dstaddr, ifr_mtu and ifr_flags share one union with ifr_addr. Each step
  // therefore overwrites the previous value in ifr, which the kernel has already taken.
  auto* netmask = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
  netmask->sin_family = AF_INET;
  netmask->sin_addr.s_addr = htonl(mask);
  request(SIOCSIFNETMASK, "set netmask");
  if (!options.peerAddress.empty()) {
    inet(ifr.ifr_dstaddr, options.peerAddress);
    request(SIOCSIFDSTADDR, "set peer address");
  }
  if (options.mtu > 0) {
    ifr.ifr_mtu = options.mtu;
    request(SIOCSIFMTU, "set MTU");
  }
  // The union holds the MTU or an address at this point, so the current flags must be read back
  // first. Otherwise setting IFF_UP would clear every other flag.
  request(SIOCGIFFLAGS, "get flags");
  ifr.ifr_flags |= IFF_UP;
  request(SIOCSIFFLAGS, "bring up");
  ::close(fd);
  return failed;
}

}  // namespace

// Spawns the program with -f so it stays a child; posix_spawnp looks it up on PATH. It then polls
// control_ every 20 ms until get() answers, so open() must already have made control_ the UAPI for
// this interface. On timeout child_ stays set, so the close() that open() runs next terminates it.
std::optional<std::string> WireGuardDevice::startWireGuardGo(const Options& options) {
  std::string interfaceName = options.interfaceName;
  char foreground[] = "-f";
  std::string program = options.wireGuardGo;
  // argv needs non-const char*, so the strings are local copies that outlive the spawn.
  char* argv[] = {program.data(), foreground, interfaceName.data(), nullptr};
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  // Its banner about the kernel module is for people who run it by hand.
  envText.emplace_back("WG_PROCESS_FOREGROUND=1");
  envText.emplace_back("LOG_LEVEL=error");
  // envp is built only once envText is complete: growing the vector could move its strings and the
  // buffers these pointers refer to.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The daemon blocks the signals it reads through a signalfd; the child must not inherit that.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // The empty mask leaves the child with no blocked signals. The second set returns SIGINT,
  // SIGTERM and SIGCHLD to their default handling in the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp returns the error number rather than setting errno, hence strerror(rc).
  int rc = ::posix_spawnp(&child_, argv[0], nullptr, &attributes, argv, envp.data());
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    child_ = -1;
    return "cannot start " + options.wireGuardGo + ": " + std::strerror(rc);
  }
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!control_->get()) {
    int status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has exited, and that call also
    // reaps it.
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      return options.wireGuardGo + " exited before its interface was ready";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return options.wireGuardGo + " did not open its control socket";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

WireGuardProbe WireGuardProbe::system() { return {wireGuardFamilyId, createWireGuardLink}; }

// Tries the family first. Otherwise it adds a link: an error other than "exists" means userspace.
// On success or "exists" it asks for the family again, and linkCreated tells open() not to add the
// link twice. When the family still does not answer, only a link this call added is deleted.
WireGuardChoice chooseWireGuardBackend(const WireGuardProbe& probe,
                                       const std::string& interfaceName,
                                       const std::function<void(const std::string&)>& deleteLink) {
  if (auto family = probe.family()) {
    return {WireGuardBackend::kernel, *family, false, "its netlink family answers"};
  }
  // Adding a link loads the module where the system allows it; the family shows up then.
  auto failed = probe.createLink(interfaceName);
  if (failed && *failed != "exists") {
    return {WireGuardBackend::wireguardGo, 0, false, "no WireGuard in the kernel: " + *failed};
  }
  if (auto family = probe.family()) {
    return {WireGuardBackend::kernel, *family, !failed, "its module loaded for the link"};
  }
  // Either a link of that name that is not the kernel's (a tun device), or a module that made
  // a link but does not answer: neither can be configured over netlink.
  if (!failed) deleteLink(interfaceName);
  return {WireGuardBackend::wireguardGo, 0, false, "the kernel's WireGuard does not answer"};
}

std::optional<std::string> WireGuardDevice::open(const Options& options,
                                                 const WireGuardKey& privateKey) {
  // A reopen first releases whatever this device held before.
  close();
  // Set before any step so the close() on failure still cleans up.
  open_ = true;
  interfaceName_ = options.interfaceName;
  // When this socket already answers, a userspace instance from an earlier owner is still running.
  // It is adopted as is, and nothing is spawned.
  auto uapi = std::make_unique<WireGuardUAPI>(WireGuardUAPI::socketPathFor(options.interfaceName));
  std::optional<std::string> failed;
  if (uapi->get()) {
    adopted_ = true;
    backend_ = WireGuardBackend::wireguardGo;
    control_ = std::move(uapi);
  } else {
    auto probe = options.probe ? *options.probe : WireGuardProbe::system();
    auto choice = chooseWireGuardBackend(probe, options.interfaceName, deleteLink);
    backend_ = choice.backend;
    log::line(
        options.logPrefix + ": " + options.interfaceName + " runs on " +
        (backend_ == WireGuardBackend::kernel ? "the kernel's WireGuard" : options.wireGuardGo) +
        " (" + choice.reason + ")");
    if (backend_ == WireGuardBackend::kernel) {
      control_ = std::make_unique<WireGuardNetlink>(options.interfaceName, choice.family);
      // The chooser may have found the family without adding a link. The link is added here, and
      // "exists" means an interface of that name is reused.
      if (!choice.linkCreated) {
        failed = probe.createLink(options.interfaceName);
        if (failed == "exists") {
          adopted_ = true;
          failed.reset();
        }
      }
    } else {
      // Moved into control_ before the child starts, because startWireGuardGo polls control_.
      control_ = std::move(uapi);
      failed = startWireGuardGo(options);
    }
  }
  // Written in the UAPI key=value line format, which WireGuardNetlink::set also translates.
  if (!failed) {
    failed = control_->set("private_key=" + wireGuardKeyHex(privateKey) +
                           "\nlisten_port=" + std::to_string(options.listenPort) + "\n");
  }
  if (!failed) failed = addressAndUp(options);
  if (failed) close();
  return failed;
}

bool WireGuardDevice::reapChild() {
  // child_ <= 0 means no child was started here (kernel link or adopted interface) or it was
  // already reaped. Only the call that reaps returns true.
  if (child_ <= 0 || ::waitpid(child_, nullptr, WNOHANG) != child_) return false;
  child_ = -1;
  return true;
}

void WireGuardDevice::close() {
  if (!open_) return;
  open_ = false;
  adopted_ = false;
  // With no child held, the link is deleted by name; deleteLink does nothing if the name is gone.
  if (child_ <= 0) {
    deleteLink(interfaceName_);
    return;
  }
  ::kill(child_, SIGTERM);
  int status = 0;
  // waitpid blocks until the child exits and is retried only when a signal interrupts it.
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

}  // namespace ombrel
