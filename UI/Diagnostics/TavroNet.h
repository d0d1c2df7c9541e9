#pragma once

#include <functional>
#include <optional>
#include <string>

struct ifaddrs;

namespace tavro {

// The phone's own address on the local Wi-Fi, as the diagnostics report shows it.
class TavroNet {
 public:
  TavroNet() = delete;

  // The IPv4 address of the Wi-Fi interface as numeric text; none without one or when the
  // system will not list its interfaces.
  static std::optional<std::string> wifiIp();

  // The first IPv4 address in `list` (the system's list of interface addresses, in its order)
  // on an interface that `isWifi` accepts, as numeric text.
  static std::optional<std::string> firstIpv4(const ifaddrs* list,
                                              const std::function<bool(const std::string& name)>& isWifi);

  // The phone calls its Wi-Fi interface "en0"; Linux names it after the driver, and marks it as
  // wireless in sysfs. `sysClassNet` relocates /sys/class/net, for tests.
  static bool isWifiInterface(const std::string& name, const std::string& sysClassNet = "/sys/class/net");

  // Tests: what `wifiIp` answers from now on, in place of the system's interfaces; null returns
  // to them.
  using Lookup = std::function<std::optional<std::string>()>;
  static void setLookupForTesting(Lookup lookup);
};

}  // namespace tavro
