#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Cast/CastBeacon.h"
#include "Cast/CastPeer.h"
#include "Cast/CastPorts.h"
#include "Platform/Network/DnsSd.h"

namespace tavro {

// Finds the glasses' cast receiver on the local network with two searches side by side, merged:
// a DNS-SD browse for "_pexalcast._tcp." in "local." with a resolve of every service found, and
// the UDP cast beacon. Each endpoint (host and port) is reported once per run, logged under
// "VeziDiveNsd" and passed to `onPeer`. Main thread only; the beacon's finds are posted there.
class CastDiscovery final : public CastFinder,
                            public DnsSdBrowserDelegate,
                            public DnsSdServiceDelegate,
                            public std::enable_shared_from_this<CastDiscovery> {
 public:
  using Peer = CastPeer;
  static constexpr const char* TAG = "VeziDiveNsd";
  static constexpr double RESOLVE_TIMEOUT_S = 5.0;

  static std::shared_ptr<CastDiscovery> make();
  ~CastDiscovery() override;

  // Called on the main thread, once per new host and port in a run; may be empty.
  std::function<void(const Peer&)> onPeer;

  void setOnPeer(std::function<void(const CastPeer&)> callback) override { onPeer = std::move(callback); }
  // Stops any previous run, forgets the peers reported, starts the browse and a new beacon.
  void start() override;
  // Stops the browse, every pending resolve and the beacon; keeps the peers reported.
  void stop() override;

  // From the DNS-SD layer, on the main thread.
  void didFind(DnsSdBrowser& browser, std::shared_ptr<DnsSdService> service, bool moreComing) override;
  void didNotSearch(DnsSdBrowser& browser, const DnsSdError& error) override;
  void didResolveAddress(DnsSdService& service) override;
  void didNotResolve(DnsSdService& service, const DnsSdError& error) override;

 private:
  CastDiscovery() = default;
  void found(const Peer& peer, const std::string& via);

  std::unique_ptr<DnsSdBrowser> browser_;
  std::vector<std::shared_ptr<DnsSdService>> resolving_;
  std::set<std::string> seen_;
  std::shared_ptr<CastBeacon> beacon_;
};

}  // namespace tavro
