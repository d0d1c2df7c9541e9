/*
 * Chooses the phone's IPv4 address from the system's interface list and turns raw addresses into
 * text. `wifi` filters the entries by flags, family and address, then lets `interfaceRank` judge
 * what is left by name. Addresses and netmasks stay in network byte order throughout, and a lookup
 * without a result gives an empty optional.
 */
#include "Cast/CastNet.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string_view>

#include "Platform/Network/Interfaces.h"
#include "Platform/Network/Lan.h"

namespace tavro::CastNet {

namespace {

struct Rule {
  std::string_view prefix;
  bool exact;
  int rank;  // -1: never
};

// First match wins. The phone's own rule ("en0", then "en…" or "bridge…") comes first; Linux adds
// its wireless and bridge names behind it and rules out the virtual ones of containers, virtual
// machines and tunnels.
constexpr std::array<Rule, 11> RULES{{
    {"en0", true, 0},
    {"en", false, 1},
    {"bridge", false, 1},
    {"wl", false, 2},
    {"br-", false, -1},
    {"br", false, 3},
    {"docker", false, -1},
    {"virbr", false, -1},
    {"veth", false, -1},
    {"tun", false, -1},
    {"wg", false, -1},
}};

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

// Row order decides: "bridge100" stops at "bridge" with 1, "br-12" is ruled out by "br-" before
// "br" could give it 3, and "br0" gets 3. A name that matches no row counts as ruled out too.
std::optional<int> interfaceRank(const std::string& name) {
  for (const Rule& r : RULES) {
    if (r.exact ? name == r.prefix : startsWith(name, r.prefix)) {
      if (r.rank < 0) return std::nullopt;
      return r.rank;
    }
  }
  return std::nullopt;
}

std::optional<WifiAddress> wifi() {
  if (Lan::loopback()) {
    WifiAddress lo{Lan::LOOPBACK_HOST, {}, {}};
    ::inet_pton(AF_INET, Lan::LOOPBACK_HOST, &lo.address);
    lo.netmask.s_addr = htonl(0xFF000000u);
    return lo;
  }
  auto list = Interfaces::list();
  if (!list || list->empty()) return std::nullopt;
  std::optional<WifiAddress> best;
  // Above every rank in the table, so the first acceptable entry always replaces it.
  int bestRank = 1 << 30;
  for (const InterfaceAddress& e : *list) {
    if (!(e.flags & IFF_UP) || (e.flags & IFF_LOOPBACK)) continue;
    if (!e.family || *e.family != AF_INET) continue;
    auto text = ntop(e.ipv4);
    if (!text) continue;
    if (startsWith(*text, "127.") || startsWith(*text, "169.254.")) continue;
    auto rank = interfaceRank(e.name);
    if (!rank) continue;
    if (*rank == 0) return WifiAddress{*text, e.ipv4, e.netmask};
    // Strictly less, so the first listed of equals stays: "en1" is not displaced by a later "en2".
    if (*rank < bestRank) {
      best = WifiAddress{*text, e.ipv4, e.netmask};
      bestRank = *rank;
    }
  }
  return best;
}

std::optional<std::string> wifiIPv4() {
  auto lan = wifi();
  if (!lan) return std::nullopt;
  return lan->text;
}

bool inSubnet(const WifiAddress& lan, in_addr host) {
  return (host.s_addr & lan.netmask.s_addr) == (lan.address.s_addr & lan.netmask.s_addr);
}

std::optional<std::string> ntop(in_addr address) {
  char text[16] = {};
  if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> ipv4(const Bytes& socketAddress) {
  // Must precede the copy, which reads a full sockaddr_in. A longer IPv6 address passes here and
  // is turned away by its family.
  if (socketAddress.size() < sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in a{};
  std::memcpy(&a, socketAddress.data(), sizeof a);  // no alignment assumed
  if (a.sin_family != AF_INET) return std::nullopt;
  return ntop(a.sin_addr);
}

}  // namespace tavro::CastNet
