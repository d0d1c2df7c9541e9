#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

// Why a browse or a resolve failed, as the DNS-SD service reports it.
struct DnsSdError {
  std::int64_t code = 0;
  std::string text;
  // "{errorCode = -26; errorText = Daemon not running}"
  std::string describe() const;
};

class DnsSdService;
class DnsSdBrowser;

// Hears one browser. Held weakly; every call comes on the main queue.
class DnsSdBrowserDelegate {
 public:
  virtual ~DnsSdBrowserDelegate() = default;
  virtual void didFind(DnsSdBrowser& browser, std::shared_ptr<DnsSdService> service, bool moreComing) = 0;
  virtual void didNotSearch(DnsSdBrowser& browser, const DnsSdError& error) = 0;
};

// Hears one service's resolve. Held weakly; every call comes on the main queue.
class DnsSdServiceDelegate {
 public:
  virtual ~DnsSdServiceDelegate() = default;
  virtual void didResolveAddress(DnsSdService& service) = 0;
  virtual void didNotResolve(DnsSdService& service, const DnsSdError& error) = 0;
};

// A service instance a browser found. Main queue only.
class DnsSdService {
 public:
  virtual ~DnsSdService() = default;
  virtual std::string name() const = 0;
  virtual void setDelegate(std::weak_ptr<DnsSdServiceDelegate> delegate) = 0;
  // Looks up the service's addresses and port, for at most `timeoutSeconds`.
  virtual void resolve(double timeoutSeconds) = 0;
  virtual void stop() = 0;
  // Once resolved: the addresses as socket addresses in the system's layout (Linux: a 16-bit
  // family first, then for IPv4 the port and the address, 16 bytes in all), and the port (-1
  // before).
  virtual std::vector<Bytes> addresses() const = 0;
  virtual std::int64_t port() const = 0;
};

// Browses for services of one type in one domain ("_pexalcast._tcp.", "local."). Main queue only.
// The process's browsers speak to the Avahi daemon; under ULVO_LAN=loopback they are off (find
// nothing, report nothing); tests install a factory of their own.
class DnsSdBrowser {
 public:
  using Factory = std::function<std::unique_ptr<DnsSdBrowser>()>;

  virtual ~DnsSdBrowser() = default;
  virtual void setDelegate(std::weak_ptr<DnsSdBrowserDelegate> delegate) = 0;
  virtual void searchForServices(const std::string& type, const std::string& domain) = 0;
  virtual void stop() = 0;

  static std::unique_ptr<DnsSdBrowser> make();
  // Null returns to the process's own.
  static void setFactoryForTesting(Factory factory);
  // The Avahi browser, whatever the factory.
  static std::unique_ptr<DnsSdBrowser> makeAvahi();
};

// An IPv4 socket address in the system's layout, as resolved services deliver them.
Bytes socketAddressIPv4(const std::string& dotted, std::uint16_t port);
// An IPv6 socket address (28 bytes) of the same kind.
Bytes socketAddressIPv6(const std::string& text, std::uint16_t port);

}  // namespace tavro
