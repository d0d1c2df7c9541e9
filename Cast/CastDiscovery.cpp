/*
 * Runs a DNS-SD browse and a UDP beacon at once and funnels both into `found`, which drops
 * endpoints already in `seen_`. A browsed service goes from `didFind` through a resolve to
 * `didResolveAddress`, while a beacon peer first hops to the main queue. That hop is what lets
 * both paths share the run's state without a lock.
 */
#include "Cast/CastDiscovery.h"

#include "Cast/CastNet.h"
#include "Cast/CastShared.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

std::shared_ptr<CastDiscovery> CastDiscovery::make() {
  return std::shared_ptr<CastDiscovery>(new CastDiscovery());
}

CastDiscovery::~CastDiscovery() {
  // Releasing a running discovery leaves nothing behind: its owner would have stopped it anyway.
  stop();
}

void CastDiscovery::start() {
  stop();
  seen_.clear();
  browser_ = DnsSdBrowser::make();
  if (browser_) {
    browser_->setDelegate(std::static_pointer_cast<DnsSdBrowserDelegate>(shared_from_this()));
    browser_->searchForServices(CastShared::bonjourType, "local.");
  }
  // A weak pointer, because this object owns the beacon and a strong one in its callback would
  // make the two own each other.
  std::weak_ptr<CastDiscovery> weak = weak_from_this();
  beacon_ = CastBeacon::make([weak](const CastPeer& peer) {
    DispatchQueue::main().async([weak, peer] {
      if (auto self = weak.lock()) self->found(peer, "beacon");
    });
  });
  beacon_->start();
}

void CastDiscovery::stop() {
  if (browser_) {
    browser_->stop();
    browser_.reset();
  }
  for (auto& service : resolving_) {
    service->stop();
    service->setDelegate({});
  }
  resolving_.clear();
  if (beacon_) {
    beacon_->stop();
    beacon_.reset();
  }
}

void CastDiscovery::didFind(DnsSdBrowser&, std::shared_ptr<DnsSdService> service, bool) {
  // The list lets stop() reach a service whose resolve is still pending; entries stay after the
  // resolve ends, until stop() clears them.
  resolving_.push_back(service);
  service->setDelegate(std::static_pointer_cast<DnsSdServiceDelegate>(shared_from_this()));
  service->resolve(RESOLVE_TIMEOUT_S);
}

void CastDiscovery::didNotSearch(DnsSdBrowser&, const DnsSdError& error) {
  LinkLog::warn(TAG, "browse failed: " + error.describe() + " — is Local Network allowed for Ulvo Tavro?");
}

void CastDiscovery::didResolveAddress(DnsSdService& service) {
  std::optional<std::string> host;
  for (const Bytes& address : service.addresses()) {
    host = CastNet::ipv4(address);
    if (host) break;
  }
  if (!host) return;
  // A port of 0 or below gives way to the default video port; 7000 stays 7000.
  const std::int64_t port = service.port() >= 1 ? service.port() : CastShared::videoPort;
  found(Peer{*host, port, service.name()}, "mDNS");
}

void CastDiscovery::didNotResolve(DnsSdService& service, const DnsSdError& error) {
  LinkLog::warn(TAG, "could not resolve " + service.name() + ": " + error.describe());
}

void CastDiscovery::found(const Peer& peer, const std::string& via) {
  const std::string key = peer.host + ":" + std::to_string(peer.port);
  // The key leaves out the name: an endpoint found by both searches is reported once, under the
  // name that came first.
  if (!seen_.insert(key).second) return;
  LinkLog::note(TAG, "found " + peer.name + " at " + peer.host + ":" + std::to_string(peer.port) + " (" + via + ")");
  if (onPeer) onPeer(peer);
}

}  // namespace tavro
