/*
 * Chooses which browser the process gets and packs addresses into the bytes that resolved services
 * deliver. An installed test factory wins, then loopback mode gives a browser that does nothing,
 * and otherwise Avahi is used.
 */
#include "Platform/Network/DnsSd.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "Platform/Network/Lan.h"

namespace tavro {

std::string DnsSdError::describe() const {
  return "{errorCode = " + std::to_string(code) + "; errorText = " + text + "}";
}

namespace {

// Under ULVO_LAN=loopback nothing is browsed: the beacon finds the simulated glasses.
class OffBrowser final : public DnsSdBrowser {
 public:
  void setDelegate(std::weak_ptr<DnsSdBrowserDelegate>) override {}
  void searchForServices(const std::string&, const std::string&) override {}
  void stop() override {}
};

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
DnsSdBrowser::Factory& testFactory() {
  static DnsSdBrowser::Factory f;
  return f;
}

}  // namespace

std::unique_ptr<DnsSdBrowser> DnsSdBrowser::make() {
  // Copied under the lock but called outside it, because a factory may end up in
  // setFactoryForTesting(), which takes the same mutex.
  Factory f;
  {
    std::lock_guard lock(factoryMutex());
    f = testFactory();
  }
  if (f) return f();
  if (Lan::loopback()) return std::make_unique<OffBrowser>();
  return makeAvahi();
}

void DnsSdBrowser::setFactoryForTesting(Factory factory) {
  std::lock_guard lock(factoryMutex());
  testFactory() = std::move(factory);
}

Bytes socketAddressIPv4(const std::string& dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Network byte order: port 8009 (0x1F49) is stored as the bytes 1F 49.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  Bytes out(sizeof a);
  std::memcpy(out.data(), &a, sizeof a);
  return out;
}

Bytes socketAddressIPv6(const std::string& text, std::uint16_t port) {
  // Zeroed first, so the flow label and scope id, which are never set here, are zero in the
  // result.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
  Bytes out(sizeof a);
  std::memcpy(out.data(), &a, sizeof a);
  return out;
}

}  // namespace tavro
