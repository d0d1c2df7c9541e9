#include "Platform/Observe/NotificationCenter.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter* center = new NotificationCenter();  // lives for the process
  return *center;
}

Subscription NotificationCenter::observe(const std::string& name, std::function<void()> callback) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto& slot = signals_[name];
    if (!slot) slot = std::make_shared<Signal>();
    signal = slot;
  }
  return signal->subscribe([cb = std::move(callback)](const Unit&) { cb(); });
}

void NotificationCenter::post(const std::string& name) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = signals_.find(name);
    if (it == signals_.end()) return;
    signal = it->second;
  }
  // The observers are those of the moment of posting, as the phone's centre takes them.
  DispatchQueue::main().async(signal->sendLater({}));
}

}  // namespace tavro
