// The DNS-SD browser on the Avahi daemon: one threaded poll and client per browse, every result
// moved to the main queue.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <map>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/DnsSd.h"

namespace tavro {

namespace {

// Avahi names types and domains without the final dot.
std::string withoutDot(std::string s) {
  // Takes off one final dot at most: "_pexalcast._tcp." becomes "_pexalcast._tcp" and "local."
  // becomes "local". Empty text stays empty.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

DnsSdError avahiError(int code) {
  return {code, avahi_strerror(code)};
}

// The poll thread and the client, shared by a browser and the services it found, so a service
// that outlives its browser can still stop its resolve. Released on the main queue only (the
// poll thread holds nothing of it), where stopping the poll thread is allowed.
struct AvahiSession {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  ~AvahiSession() {
    // The order matters. Stopping the thread first means no callback runs while the client is torn
    // down, and the poll goes last because the client was built on it. The null checks cover a
    // session whose setup failed halfway.
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }
  // Avahi's objects may be touched from outside the poll thread only under its lock.
  struct Lock {
    // Never take this lock inside an Avahi callback: the poll thread already holds it there.
    explicit Lock(AvahiSession& s) : s_(s) { avahi_threaded_poll_lock(s_.poll); }
    ~Lock() { avahi_threaded_poll_unlock(s_.poll); }
    AvahiSession& s_;
  };
};

// One found service and its resolve. It must be owned by a shared_ptr, because resolve() relies on
// weak_from_this(). Callbacks on the poll thread only copy data and post it; every member is
// changed on the main queue.
class AvahiService final : public DnsSdService, public std::enable_shared_from_this<AvahiService> {
 public:
  AvahiService(std::shared_ptr<AvahiSession> session, std::string name, std::string type, std::string domain)
      : session_(std::move(session)), name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}
  ~AvahiService() override { stop(); }

  std::string name() const override { return name_; }
  void setDelegate(std::weak_ptr<DnsSdServiceDelegate> delegate) override { delegate_ = std::move(delegate); }
  std::vector<Bytes> addresses() const override { return addresses_; }
  std::int64_t port() const override { return port_; }

  void resolve(double timeoutSeconds) override {
    // Frees the resolver of an earlier resolve, so there is one at most. It also makes the next
    // line sound: the poll thread reads `self_` only through a living resolver, and now there is
    // none.
    stop();
    self_ = weak_from_this();
    std::weak_ptr<AvahiService> weak = self_;
    {
      // With the lock held, the callback cannot run before `resolver_` is set, and the client's
      // error number read below still belongs to this call.
      AvahiSession::Lock lock(*session_);
      // The names go in as Avahi reported them, so they need no trimming. AVAHI_PROTO_INET asks
      // for an IPv4 address, whichever protocol carries the query.
      resolver_ = avahi_service_resolver_new(session_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name_.c_str(),
                                             type_.c_str(), domain_.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                             &AvahiService::resolved, &self_);
      if (!resolver_) {
        DnsSdError e = avahiError(avahi_client_errno(session_->client));
        // Posted rather than called, so the delegate hears of the failure after resolve() has
        // returned. No timer is started on this path.
        DispatchQueue::main().async([weak, e] {
          if (auto self = weak.lock()) self->notResolved(e);
        });
        return;
      }
    }
    // The deadline runs on the main queue, like the posted results, so a timeout and an answer
    // cannot run at the same time. The double keeps fractions such as 2.5 seconds until the cast.
    timeout_ = DispatchQueue::main().timer(
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeoutSeconds)), [weak] {
          if (auto self = weak.lock()) {
            self->stop();
            self->notResolved(avahiError(AVAHI_ERR_TIMEOUT));
          }
        });
  }

  void stop() override {
    // Comes before the early return, so the deadline is cancelled even when no resolver exists.
    timeout_.cancel();
    if (!resolver_) return;
    AvahiSession::Lock lock(*session_);
    avahi_service_resolver_free(resolver_);
    resolver_ = nullptr;
  }

 private:
  // On the poll thread, under its lock: the resolver (and so `self_`) is alive.
  static void resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                       const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                       AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    // Copies the weak pointer while the lock keeps its source alive. The posted block then holds
    // nothing that would prolong the service's life.
    std::weak_ptr<AvahiService> weak = *static_cast<std::weak_ptr<AvahiService>*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      // Avahi's address is valid only during this callback, so it is turned into bytes here. The
      // port arrives in host order, and socketAddressIPv4() swaps it.
      Bytes sa = socketAddressIPv4(text, port);
      DispatchQueue::main().async([weak, sa, port] {
        if (auto self = weak.lock()) self->found(sa, port);
      });
    } else if (event == AVAHI_RESOLVER_FAILURE) {
      // Read here and not in the posted block, since a later call on the client could replace the
      // error number.
      DnsSdError e = avahiError(avahi_client_errno(avahi_service_resolver_get_client(r)));
      DispatchQueue::main().async([weak, e] {
        if (auto self = weak.lock()) {
          self->stop();
          self->notResolved(e);
        }
      });
    }
  }

  void found(const Bytes& sa, std::uint16_t port) {
    if (!resolver_) return;  // stopped meanwhile
    // The first address ends the resolve: the resolver and the deadline are gone before the
    // delegate is called, so it may start another resolve from its callback.
    stop();
    addresses_ = {sa};
    port_ = port;
    if (auto d = delegate_.lock()) d->didResolveAddress(*this);
  }

  void notResolved(const DnsSdError& e) {
    if (auto d = delegate_.lock()) d->didNotResolve(*this, e);
  }

  std::shared_ptr<AvahiSession> session_;
  std::string name_, type_, domain_;
  std::weak_ptr<DnsSdServiceDelegate> delegate_;
  std::weak_ptr<AvahiService> self_;  // what the resolver's callback gets
  // Not null exactly while a resolve is running; found() uses it to drop results that arrive after
  // stop().
  AvahiServiceResolver* resolver_ = nullptr;
  Timer timeout_;
  // Results outlive stop(), and a new resolve leaves them in place until its own answer replaces
  // them.
  std::vector<Bytes> addresses_;
  std::int64_t port_ = -1;
};

class AvahiBrowser final : public DnsSdBrowser {
 public:
  // The browser is owned by a unique_ptr, so shared_from_this is not available. The token stands
  // in for it: it dies with the browser, and posts that arrive later find it expired.
  AvahiBrowser() : token_(std::make_shared<AvahiBrowser*>(this)), weak_(token_) {}
  ~AvahiBrowser() override { stop(); }
  void setDelegate(std::weak_ptr<DnsSdBrowserDelegate> delegate) override { delegate_ = std::move(delegate); }

  void searchForServices(const std::string& type, const std::string& domain) override {
    stop();
    // Kept local until the browse is set up. On failure `session_` stays null and the half-built
    // session is released on return.
    auto session = std::make_shared<AvahiSession>();
    session->poll = avahi_threaded_poll_new();
    // The answer if the poll cannot be made. Otherwise the client or the browser supplies the
    // code, for example -26 when the daemon is not running.
    int error = AVAHI_ERR_NO_MEMORY;
    if (session->poll) {
      session->client =
          avahi_client_new(avahi_threaded_poll_get(session->poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    }
    if (session->client) {
      browser_ =
          avahi_service_browser_new(session->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, withoutDot(type).c_str(),
                                    withoutDot(domain).c_str(), AvahiLookupFlags(0), &AvahiBrowser::browsed, &weak_);
      if (!browser_) error = avahi_client_errno(session->client);
    }
    if (!browser_) {
      std::weak_ptr<AvahiBrowser*> weak = token_;
      DnsSdError e = avahiError(error);
      DispatchQueue::main().async([weak, e] {
        if (auto self = weak.lock()) (*self)->failed(e);
      });
      return;
    }
    session_ = std::move(session);
    // Started last: until now no other thread exists, so the setup above needs no lock and no
    // callback can see a half-set browser.
    avahi_threaded_poll_start(session_->poll);
  }

  void stop() override {
    if (session_) {
      {
        // The inner scope gives the lock back before the session is released. Releasing it may
        // stop and free the poll, which must not happen while its lock is held.
        AvahiSession::Lock lock(*session_);
        avahi_service_browser_free(browser_);
        browser_ = nullptr;
      }
      // The thread ends here only if no found service still shares the session.
      session_.reset();
    }
    // Forgets the counts, so the next search reports the same services afresh.
    present_.clear();
  }

 private:
  // On the poll thread, under its lock: the browser (and so `weak_`) is alive.
  static void browsed(AvahiServiceBrowser* b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                      const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    std::weak_ptr<AvahiBrowser*> weak = *static_cast<std::weak_ptr<AvahiBrowser*>*>(userdata);
    // Events that concern no single service carry null strings, from which a std::string must not
    // be built.
    std::string n = name ? name : "", t = type ? type : "", d = domain ? domain : "";
    switch (event) {
      case AVAHI_BROWSER_NEW:
        DispatchQueue::main().async([weak, n, t, d] {
          if (auto self = weak.lock()) (*self)->appeared(n, t, d);
        });
        break;
      case AVAHI_BROWSER_REMOVE:
        DispatchQueue::main().async([weak, n] {
          if (auto self = weak.lock()) (*self)->vanished(n);
        });
        break;
      case AVAHI_BROWSER_FAILURE: {
        DnsSdError e = avahiError(avahi_client_errno(avahi_service_browser_get_client(b)));
        DispatchQueue::main().async([weak, e] {
          if (auto self = weak.lock()) (*self)->failed(e);
        });
        break;
      }
      // The remaining events only tell how far the browse has got and name no service.
      default: break;
    }
  }

  // Avahi reports a service once per interface and protocol; the browser reports it once.
  void appeared(const std::string& name, const std::string& type, const std::string& domain) {
    // With one name seen over IPv4 and IPv6, the count goes 0 to 1 and is reported, then 1 to 2 in
    // silence. The name alone is key enough, as a search covers one type and domain.
    if (present_[name]++ > 0 || !session_) return;
    auto service = std::make_shared<AvahiService>(session_, name, type, domain);
    if (auto d = delegate_.lock()) d->didFind(*this, service, false);
  }
  void vanished(const std::string& name) {
    auto it = present_.find(name);
    // Only the last removal erases the name, after which a new appearance is reported again. The
    // delegate has no call for a service that leaves.
    if (it != present_.end() && --it->second <= 0) present_.erase(it);
  }
  void failed(const DnsSdError& e) {
    if (auto d = delegate_.lock()) d->didNotSearch(*this, e);
  }

  std::shared_ptr<AvahiBrowser*> token_;  // main-queue posts hold it weakly
  std::weak_ptr<AvahiBrowser*> weak_;     // what the browser's callback gets
  std::weak_ptr<DnsSdBrowserDelegate> delegate_;
  std::shared_ptr<AvahiSession> session_;
  // Set and cleared together with `session_`, which is why stop() tests only the session.
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::string, int> present_;
};

}  // namespace

std::unique_ptr<DnsSdBrowser> DnsSdBrowser::makeAvahi() {
  return std::make_unique<AvahiBrowser>();
}

}  // namespace tavro
