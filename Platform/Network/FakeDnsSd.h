#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Network/DnsSd.h"

namespace tavro {

// A stand-in DNS-SD network for tests: the process's browsers (DnsSdBrowser::make) find the
// services published here, with the same callbacks on the main queue as the real browser gives,
// and their resolves succeed at once or time out. Installed for the life of the object.
class FakeDnsSd final : public std::enable_shared_from_this<FakeDnsSd> {
 public:
  struct Service {
    std::string name;
    std::string type = "_pexalcast._tcp.";
    std::vector<Bytes> addresses;  // socket addresses (socketAddressIPv4 / IPv6)
    std::int64_t port = 0;
    bool resolves = true;  // false: the resolve times out
  };

  static std::shared_ptr<FakeDnsSd> install();
  ~FakeDnsSd();
  FakeDnsSd(const FakeDnsSd&) = delete;
  FakeDnsSd& operator=(const FakeDnsSd&) = delete;

  // Every browser searching for the type finds it (also browsers that start later).
  void publish(Service service);
  // Browses that start from now on fail with `error` (none: they work again).
  void refuseBrowsing(std::optional<DnsSdError> error);
  // Browsers searching right now.
  int searching() const;
  // Resolves started, and stopped (by the caller) so far.
  int resolvesStarted() const;
  int resolvesStopped() const;

  struct Browser;
  struct Found;

 private:
  FakeDnsSd() = default;
  friend struct Browser;
  friend struct Found;

  mutable std::mutex mutex_;
  std::vector<Service> services_;
  std::optional<DnsSdError> refusal_;
  std::vector<std::weak_ptr<Browser>> browsers_;
  int resolvesStarted_ = 0;
  int resolvesStopped_ = 0;
};

}  // namespace tavro
