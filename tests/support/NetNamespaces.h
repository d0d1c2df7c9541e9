#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScopedEnv.h"

extern char** environ;

namespace tavro::test {

// A network namespace held open by a descriptor. Threads enter it one at a time (a namespace
// belongs to a thread on Linux); sockets stay in the namespace they were made in, and threads
// and processes started from a thread start in its namespace.
class NetNamespace {
 public:
  NetNamespace() = default;
  explicit NetNamespace(int fd) : fd_(fd) {}
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetNamespace(NetNamespace&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NetNamespace& operator=(NetNamespace&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }

  // The calling thread's namespace.
  static NetNamespace current() { return NetNamespace(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); }

  // A new, empty namespace (its loopback is up); none, with the reason, where namespaces cannot
  // be made (no privilege, no kernel support).
  static std::optional<NetNamespace> fresh(std::string* why) {
    int fd = -1, error = 0;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        error = errno;
        return;
      }
      bringLoopbackUp();
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (fd < 0) {
      if (why) *why = std::string("cannot make a network namespace: ") + std::strerror(error);
      return std::nullopt;
    }
    return NetNamespace(fd);
  }

  bool valid() const { return fd_ >= 0; }
  // The calling thread moves into this namespace.
  bool enter() const { return ::setns(fd_, CLONE_NEWNET) == 0; }
  // A path naming the namespace for commands (ip, nsenter).
  std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

  // Runs a command inside the namespace; its exit status (-1 when it could not run).
  int run(const std::vector<std::string>& command) const {
    int status = -1;
    std::thread([&] {
      if (!enter()) return;
      std::vector<std::string> args = command;
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
      int st = 0;
      if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
    }).join();
    return status;
  }

 private:
  static void bringLoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &r) == 0) {
      r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
      ::ioctl(s, SIOCSIFFLAGS, &r);
    }
    ::close(s);
  }

  int fd_ = -1;
};

// The calling thread inside a namespace for the life of the object; back where it was after.
class ScopedNetNamespace {
 public:
  explicit ScopedNetNamespace(const NetNamespace& ns) : previous_(NetNamespace::current()) { entered_ = ns.enter(); }
  ~ScopedNetNamespace() {
    if (entered_) previous_.enter();
  }
  bool entered() const { return entered_; }

 private:
  NetNamespace previous_;
  bool entered_ = false;
};

// Two fresh namespaces joined by a veth pair, a small LAN that nothing else can reach: "phone"
// is 10.77.0.1/24 on an interface named as a phone's Wi-Fi is ("en0"), "glasses" 10.77.0.2/24 on
// "vglasses", and each has a route for the limited broadcast address 255.255.255.255, so
// broadcasts cross the pair and go nowhere else. Tests run with ULVO_LAN=loopback, which keeps
// casting on 127.0.0.1; what runs on this LAN uses it as a real network, so ULVO_LAN is taken
// away while the LAN lives.
struct VethLan {
  static constexpr const char* PHONE = "10.77.0.1";
  static constexpr const char* GLASSES = "10.77.0.2";
  static constexpr const char* PHONE_LINK = "en0";
  static constexpr const char* GLASSES_LINK = "vglasses";
  ScopedEnv realNetwork{"ULVO_LAN", std::nullopt};
  NetNamespace phone;
  NetNamespace glasses;

  static std::unique_ptr<VethLan> make(std::string* why) {
    auto a = NetNamespace::fresh(why);
    if (!a) return nullptr;
    auto b = NetNamespace::fresh(why);
    if (!b) return nullptr;
    auto lan = std::make_unique<VethLan>();
    lan->phone = std::move(*a);
    lan->glasses = std::move(*b);
    const std::string phoneLink = PHONE_LINK, glassesLink = GLASSES_LINK;
    const bool ok =
        lan->phone.run({"ip", "link", "add", phoneLink, "type", "veth", "peer", "name", glassesLink, "netns",
                        lan->glasses.path()}) == 0 &&
        lan->phone.run({"ip", "addr", "add", std::string(PHONE) + "/24", "broadcast", "+", "dev", phoneLink}) == 0 &&
        lan->phone.run({"ip", "link", "set", phoneLink, "up"}) == 0 &&
        lan->phone.run({"ip", "route", "add", "255.255.255.255/32", "dev", phoneLink}) == 0 &&
        lan->glasses.run({"ip", "addr", "add", std::string(GLASSES) + "/24", "broadcast", "+", "dev", glassesLink}) ==
            0 &&
        lan->glasses.run({"ip", "link", "set", glassesLink, "up"}) == 0 &&
        lan->glasses.run({"ip", "route", "add", "255.255.255.255/32", "dev", glassesLink}) == 0;
    if (!ok) {
      if (why) *why = "cannot join the namespaces with a veth pair (is iproute2 there?)";
      return nullptr;
    }
    return lan;
  }
};

// One IPv4 socket of a namespace as the kernel lists it: its local address and port, and its
// state (10 is a TCP socket listening).
struct ListedSocket {
  std::string host;
  std::uint16_t port = 0;
  int state = 0;
  std::string where() const { return host + ":" + std::to_string(port); }
};

// The IPv4 sockets of `protocol` ("udp" or "tcp") in the calling thread's namespace.
inline std::vector<ListedSocket> socketsHere(const std::string& protocol) {
  std::vector<ListedSocket> out;
  std::ifstream in("/proc/thread-self/net/" + protocol);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    in_addr a{};
    a.s_addr = static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    out.push_back({text, static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                   static_cast<int>(std::stoul(state, nullptr, 16))});
  }
  return out;
}

}  // namespace tavro::test
