#include "UI/Diagnostics/TavroNet.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace tavro {

namespace {

// Set and read on the main thread, where the screens ask.
TavroNet::Lookup& lookupForTesting() {
  static TavroNet::Lookup lookup;
  return lookup;
}

}  // namespace

void TavroNet::setLookupForTesting(Lookup lookup) {
  lookupForTesting() = std::move(lookup);
}

std::optional<std::string> TavroNet::wifiIp() {
  if (const Lookup& stand = lookupForTesting()) return stand();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // Released on every way out, the returning one included.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  return firstIpv4(list, [](const std::string& name) { return isWifiInterface(name); });
}

std::optional<std::string> TavroNet::firstIpv4(const ifaddrs* list,
                                               const std::function<bool(const std::string& name)>& isWifi) {
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!a->ifa_name || !isWifi(a->ifa_name)) continue;
    char host[NI_MAXHOST];
    if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    return std::string(host);
  }
  return std::nullopt;
}

bool TavroNet::isWifiInterface(const std::string& name, const std::string& sysClassNet) {
  if (name == "en0") return true;
  // Interface names never hold a slash, but one from elsewhere must not walk the tree.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(sysClassNet) / name / "wireless", ec);
}

}  // namespace tavro
