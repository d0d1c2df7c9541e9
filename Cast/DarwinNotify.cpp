/*
 * Binds a notification observer to the life of one object. Observing and posting both take their
 * folder from CastShared, which is how a post finds its observers.
 */
#include "Cast/DarwinNotify.h"

#include "Cast/CastShared.h"
#include "Platform/Notify/NotifyCenter.h"

namespace tavro {

struct DarwinNotify::Registration {
  Registration(const std::string& name, NotifyCenter::Handler h)
      : observer(CastShared::notifyFolder(), name, std::move(h)) {}
  NotifyCenter::Observer observer;
};

DarwinNotify::DarwinNotify(std::string n, std::function<void()> h) : name(std::move(n)), handler(std::move(h)) {
  // Registered last, when name and handler are in place, because the callback reads the handler
  // through this object.
  registration_ = std::make_unique<Registration>(name, [this] {
    if (handler) handler();
  });
}

DarwinNotify::~DarwinNotify() = default;

void DarwinNotify::post(const std::string& name) {
  NotifyCenter::post(CastShared::notifyFolder(), name);
}

}  // namespace tavro
