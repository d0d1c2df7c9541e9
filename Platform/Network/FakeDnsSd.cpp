/*
 * Plays a DNS-SD network in memory. install() routes DnsSdBrowser::make() here, searches and
 * publish() match services by exact type, and results are posted to the main queue. Browsers and
 * found services hold the network weakly and may outlive it; its mutex guards the published
 * services, the refusal and the counters.
 */
#include "Platform/Network/FakeDnsSd.h"

#include <chrono>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// One reported service with its own resolve state, so two browsers that find the same publication
// resolve it independently.
struct FakeDnsSd::Found final : DnsSdService, std::enable_shared_from_this<Found> {
  Found(std::weak_ptr<FakeDnsSd> net, FakeDnsSd::Service s) : net(std::move(net)), service(std::move(s)) {}
  std::string name() const override { return service.name; }
  void setDelegate(std::weak_ptr<DnsSdServiceDelegate> d) override { delegate = std::move(d); }
  // Hidden until the resolve succeeds, as with a real service: before that the list is empty and
  // the port is -1.
  std::vector<Bytes> addresses() const override { return resolved ? service.addresses : std::vector<Bytes>{}; }
  std::int64_t port() const override { return resolved ? service.port : -1; }

  void resolve(double timeoutSeconds) override {
    // Counted when asked for, whatever the outcome. Without a network there is nothing to count,
    // but the resolve still goes on.
    if (auto n = net.lock()) {
      std::lock_guard lock(n->mutex_);
      ++n->resolvesStarted_;
    }
    std::weak_ptr<Found> weak = weak_from_this();
    if (service.resolves) {
      // Posted even though the answer is known, so the delegate is never called from inside
      // resolve().
      DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->resolved = true;
        if (auto d = self->delegate.lock()) d->didResolveAddress(*self);
      });
      return;
    }
    timeout = DispatchQueue::main().timer(
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeoutSeconds)), [weak] {
          auto self = weak.lock();
          if (!self) return;
          if (auto d = self->delegate.lock()) d->didNotResolve(*self, {-72007, "timed out"});
        });
  }
  void stop() override {
    timeout.cancel();
    if (auto n = net.lock()) {
      std::lock_guard lock(n->mutex_);
      // Counts every call, also one made when no resolve is running.
      ++n->resolvesStopped_;
    }
  }

  std::weak_ptr<FakeDnsSd> net;
  FakeDnsSd::Service service;
  std::weak_ptr<DnsSdServiceDelegate> delegate;
  bool resolved = false;
  Timer timeout;
};

struct FakeDnsSd::Browser final : DnsSdBrowser, std::enable_shared_from_this<Browser> {
  explicit Browser(std::weak_ptr<FakeDnsSd> n) : net(std::move(n)) {}
  void setDelegate(std::weak_ptr<DnsSdBrowserDelegate> d) override { delegate = std::move(d); }

  void searchForServices(const std::string& t, const std::string&) override {
    auto n = net.lock();
    if (!n) return;
    std::vector<FakeDnsSd::Service> now;
    std::optional<DnsSdError> refusal;
    {
      // Marking the search and copying the services happen under one lock. A service published at
      // the same time is therefore either in the copy or sent by publish(), never both and never
      // neither.
      std::lock_guard lock(n->mutex_);
      refusal = n->refusal_;
      if (!refusal) {
        type = t;
        searching = true;
        for (auto& s : n->services_) {
          if (s.type == t) now.push_back(s);
        }
      }
    }
    std::weak_ptr<Browser> weak = weak_from_this();
    if (refusal) {
      // A refused search does not set `searching`, and the error reaches the delegate later on the
      // main queue.
      DispatchQueue::main().async([weak, e = *refusal] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate.lock()) d->didNotSearch(*self, e);
      });
      return;
    }
    // With three matches, moreComing is true, true, false.
    for (std::size_t i = 0; i < now.size(); ++i) report(now[i], i + 1 < now.size());
  }

  void report(const FakeDnsSd::Service& s, bool moreComing) {
    std::weak_ptr<Browser> weak = weak_from_this();
    auto found = std::make_shared<Found>(net, s);
    DispatchQueue::main().async([weak, found, moreComing] {
      auto self = weak.lock();
      // Checked on delivery, so finds still queued when stop() is called are dropped.
      if (!self || !self->searching) return;
      if (auto d = self->delegate.lock()) d->didFind(*self, found, moreComing);
    });
  }

  void stop() override {
    if (auto n = net.lock()) {
      std::lock_guard lock(n->mutex_);
      searching = false;
    } else {
      // Without the network its mutex is gone too, and the flag is changed directly.
      searching = false;
    }
  }

  std::weak_ptr<FakeDnsSd> net;
  std::weak_ptr<DnsSdBrowserDelegate> delegate;
  std::string type;
  bool searching = false;  // under the network's mutex
};

std::shared_ptr<FakeDnsSd> FakeDnsSd::install() {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<FakeDnsSd> net(new FakeDnsSd());
  std::weak_ptr<FakeDnsSd> weak = net;
  // The factory must hold the network weakly. A strong pointer would keep it alive for as long as
  // the factory is installed, and the destructor that removes the factory would never run.
  DnsSdBrowser::setFactoryForTesting([weak]() -> std::unique_ptr<DnsSdBrowser> {
    auto n = weak.lock();
    if (!n) return nullptr;
    // The browser is handed out whole but also kept weakly here, for later publications: it
    // shares its ownership with the caller through an aliasing holder.
    auto shared = std::make_shared<Browser>(weak);
    {
      std::lock_guard lock(n->mutex_);
      n->browsers_.push_back(shared);
    }
    // The caller needs a unique_ptr while publish() needs shared ownership, so this forwards to
    // the shared browser. Delegates are handed that inner browser, not the holder that make()
    // returned.
    struct Holder final : DnsSdBrowser {
      std::shared_ptr<Browser> b;
      void setDelegate(std::weak_ptr<DnsSdBrowserDelegate> d) override { b->setDelegate(std::move(d)); }
      void searchForServices(const std::string& t, const std::string& d) override { b->searchForServices(t, d); }
      void stop() override { b->stop(); }
    };
    auto h = std::make_unique<Holder>();
    h->b = shared;
    return h;
  });
  return net;
}

FakeDnsSd::~FakeDnsSd() {
  // Clears whatever factory is installed at that moment, so networks should not overlap.
  DnsSdBrowser::setFactoryForTesting(nullptr);
}

void FakeDnsSd::publish(Service service) {
  std::vector<std::shared_ptr<Browser>> targets;
  {
    std::lock_guard lock(mutex_);
    // Stored before the running browsers are told, for the searches that start later.
    services_.push_back(service);
    for (auto& w : browsers_) {
      // The strong pointers keep the chosen browsers alive after the lock is released. Entries of
      // destroyed browsers are skipped.
      if (auto b = w.lock(); b && b->searching && b->type == service.type) targets.push_back(b);
    }
  }
  for (auto& b : targets) b->report(service, false);
}

void FakeDnsSd::refuseBrowsing(std::optional<DnsSdError> error) {
  std::lock_guard lock(mutex_);
  // Read only when a search starts, so searches already running go on finding services.
  refusal_ = std::move(error);
}

int FakeDnsSd::searching() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& w : browsers_) {
    // A browser destroyed without stop() is not counted, since its weak pointer has expired.
    if (auto b = w.lock(); b && b->searching) ++n;
  }
  return n;
}

int FakeDnsSd::resolvesStarted() const {
  std::lock_guard lock(mutex_);
  return resolvesStarted_;
}

int FakeDnsSd::resolvesStopped() const {
  std::lock_guard lock(mutex_);
  return resolvesStopped_;
}

}  // namespace tavro
