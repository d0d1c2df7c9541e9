#pragma once

#include <cstdint>
#include <string>

namespace tavro {

// One cast endpoint of the glasses found on the network: its IPv4 address, its cast port and its
// display name. Discovery calls it `CastDiscovery::Peer`.
struct CastPeer {
  std::string host;
  std::int64_t port = 0;
  std::string name;
  bool operator==(const CastPeer&) const = default;
};

}  // namespace tavro
