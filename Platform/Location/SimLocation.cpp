/*
 * Simulates a location service: one world holds the authorisation, the scripted answers and the
 * last fix, and its factory makes managers that share them. World and manager meet in a Core,
 * guarded by the world's mutex. Changes and fixes travel as blocks on the main queue, which look
 * up the delegate under the lock and call it after releasing it, because delegates tend to ask the
 * manager for its status, which takes the same mutex.
 */
#include "Platform/Location/SimLocation.h"

#include <cmath>
#include <numbers>

namespace tavro {

// Queued blocks hold this strongly, so it can outlive its manager. That is why alive exists: an
// existing Core does not prove that the delegate may still be called.
struct SimLocation::Core {
  LocationDelegate* delegate = nullptr;
  bool alive = true;  // false once the manager is gone; read and written under the world's lock
  bool updating = false;
  LocationSettings settings;
};

namespace {

using Status = LocationAuthorization;

// Holds the world strongly, which also keeps lock_ valid, as it refers to the world's own mutex.
class SimManager final : public LocationManager {
 public:
  SimManager(std::shared_ptr<SimLocation> world, std::shared_ptr<SimLocation::Core> core, std::mutex& lock)
      : world_(std::move(world)), core_(std::move(core)), lock_(lock) {}
  ~SimManager() override {
    std::lock_guard guard(lock_);
    // Blocks already waiting on the main queue find this false and skip the delegate.
    core_->alive = false;
    core_->updating = false;
  }

  Status authorizationStatus() const override { return world_->authorization(); }

  void requestWhenInUseAuthorization() override { world_->requestedWhenInUse(); }
  void requestAlwaysAuthorization() override { world_->requestedAlways(); }

  void startUpdatingLocation() override {
    std::lock_guard guard(lock_);
    core_->updating = true;
  }
  void stopUpdatingLocation() override {
    std::lock_guard guard(lock_);
    core_->updating = false;
  }
  std::optional<LocationFix> location() const override { return world_->lastKnown(); }

  void apply(const LocationSettings& settings) override {
    std::lock_guard guard(lock_);
    core_->settings = settings;
  }
  LocationSettings settings() const override {
    std::lock_guard guard(lock_);
    return core_->settings;
  }

 private:
  std::shared_ptr<SimLocation> world_;
  std::shared_ptr<SimLocation::Core> core_;
  std::mutex& lock_;
};

}  // namespace

std::shared_ptr<SimLocation> SimLocation::make(LocationAuthorization status) {
  auto world = std::shared_ptr<SimLocation>(new SimLocation());
  world->status_ = status;
  return world;
}

LocationManager::Factory SimLocation::factory() {
  // Weak, so an installed factory does not keep the world alive; once the world is gone it yields
  // null.
  std::weak_ptr<SimLocation> weak = weak_from_this();
  return [weak](LocationDelegate& delegate) -> std::unique_ptr<LocationManager> {
    auto world = weak.lock();
    if (!world) return nullptr;
    auto core = std::make_shared<Core>();
    core->delegate = &delegate;
    {
      std::lock_guard guard(world->mutex_);
      world->managers_.push_back(core);
      world->newest_ = core;
    }
    auto manager = std::make_unique<SimManager>(world, core, world->mutex_);
    // Queued, not called directly, so the delegate isn't entered from inside the factory.
    world->report(core);  // a new manager tells its delegate the authorisation once
    return manager;
  };
}

// Carries no status: the delegate asks for it, so two quick changes may both be seen with the
// final value.
void SimLocation::report(const std::shared_ptr<Core>& core) {
  std::weak_ptr<SimLocation> weak = weak_from_this();
  DispatchQueue::main().async([weak, core] {
    auto world = weak.lock();
    if (!world) return;
    LocationDelegate* delegate = nullptr;
    {
      std::lock_guard guard(world->mutex_);
      if (core->alive) delegate = core->delegate;
    }
    if (delegate) delegate->didChangeAuthorization();
  });
}

// Returns strong references collected under the lock, so callers can go through them unlocked
// while managers come and go. Expired entries are pruned on the way.
std::vector<std::shared_ptr<SimLocation::Core>> SimLocation::liveManagers() {
  std::vector<std::shared_ptr<Core>> out;
  std::lock_guard guard(mutex_);
  std::erase_if(managers_, [](const std::weak_ptr<Core>& w) { return w.expired(); });
  for (auto& w : managers_) {
    if (auto c = w.lock(); c && c->alive) out.push_back(c);
  }
  return out;
}

LocationAuthorization SimLocation::authorization() const {
  std::lock_guard guard(mutex_);
  return status_;
}

void SimLocation::setAuthorization(LocationAuthorization status) {
  {
    std::lock_guard guard(mutex_);
    // Setting the same status again reports nothing.
    if (status_ == status) return;
    status_ = status;
  }
  // The lock is released by now, as liveManagers takes it again.
  for (auto& core : liveManagers()) report(core);
}

void SimLocation::setWhenInUseAnswer(std::optional<LocationAuthorization> answer) {
  std::lock_guard guard(mutex_);
  // Without an answer, a request is counted but leaves the status alone, like a dismissed prompt.
  whenInUseAnswer_ = answer;
}

void SimLocation::setAlwaysAnswer(std::optional<LocationAuthorization> answer) {
  std::lock_guard guard(mutex_);
  alwaysAnswer_ = answer;
}

// Counts each request but answers only while the status is notDetermined. With denied, the count
// rises and the status stays.
void SimLocation::requestedWhenInUse() {
  std::optional<LocationAuthorization> answer;
  {
    std::lock_guard guard(mutex_);
    ++whenInUseRequests_;
    if (status_ != Status::notDetermined) return;
    answer = whenInUseAnswer_;
  }
  if (answer) setAuthorization(*answer);
}

void SimLocation::requestedAlways() {
  std::optional<LocationAuthorization> answer;
  {
    std::lock_guard guard(mutex_);
    ++alwaysRequests_;
    // Unlike the other request, this one may also upgrade: from whenInUse, an answer of always
    // changes the status and is reported to the live managers.
    if (status_ != Status::notDetermined && status_ != Status::whenInUse) return;
    answer = alwaysAnswer_;
  }
  if (answer) setAuthorization(*answer);
}

int SimLocation::whenInUseRequests() const {
  std::lock_guard guard(mutex_);
  return whenInUseRequests_;
}

int SimLocation::alwaysRequests() const {
  std::lock_guard guard(mutex_);
  return alwaysRequests_;
}

void SimLocation::setLastKnown(std::optional<LocationFix> fix) {
  std::lock_guard guard(mutex_);
  lastKnown_ = fix;
}

std::optional<LocationFix> SimLocation::lastKnown() const {
  std::lock_guard guard(mutex_);
  return lastKnown_;
}

// The newest fix comes last and becomes the last known one, even when no manager is updating.
void SimLocation::deliver(std::vector<LocationFix> fixes) {
  if (fixes.empty()) return;
  setLastKnown(fixes.back());
  for (auto& core : liveManagers()) {
    {
      std::lock_guard guard(mutex_);
      // Checked here and again in the block: a manager that starts after this call doesn't get
      // these fixes, and one that stops before the block runs doesn't either.
      if (!core->updating) continue;
    }
    std::weak_ptr<SimLocation> weak = weak_from_this();
    DispatchQueue::main().async([weak, core, fixes] {
      auto world = weak.lock();
      if (!world) return;
      LocationDelegate* delegate = nullptr;
      {
        std::lock_guard guard(world->mutex_);
        if (core->alive && core->updating) delegate = core->delegate;
      }
      if (delegate) delegate->didUpdateLocations(fixes);
    });
  }
}

bool SimLocation::updating() const {
  std::lock_guard guard(mutex_);
  for (auto& w : managers_) {
    if (auto c = w.lock(); c && c->alive && c->updating) return true;
  }
  return false;
}

// Shows the settings of the manager made last, or none once its Core is gone.
std::optional<LocationSettings> SimLocation::settings() const {
  std::lock_guard guard(mutex_);
  auto c = newest_.lock();
  if (!c) return std::nullopt;
  return c->settings;
}

// Moves north-east by stepMetres per period. With 10 m every 2 s, half is 7.07 m along each axis
// and the speed is 5 m/s; latitude grows by about 0.0000635 degrees, and at 60 degrees north,
// where the cosine is 0.5, longitude by twice that. The start itself isn't delivered. A zero
// period would divide by zero in the speed.
void SimLocation::walk(LocationFix start, Duration every, double stepMetres) {
  // A degree of latitude is about 111 km; a degree of longitude shrinks with the latitude.
  constexpr double METRES_PER_DEGREE = 111'320.0;
  const double half = stepMetres / std::numbers::sqrt2;
  {
    std::lock_guard guard(mutex_);
    walkAt_ = start;
  }
  std::weak_ptr<SimLocation> weak = weak_from_this();
  const double speed = stepMetres / std::chrono::duration<double>(every).count();
  // The world keeps this timer, so the block refers back to it weakly.
  Timer t = DispatchQueue::main().repeating(every, [weak, half, speed] {
    auto world = weak.lock();
    if (!world) return;
    LocationFix next;
    {
      std::lock_guard guard(world->mutex_);
      LocationFix& at = world->walkAt_;
      at.latitude += half / METRES_PER_DEGREE;
      // The floor of 0.01 keeps the step finite near the poles, where the cosine nears zero.
      at.longitude += half / (METRES_PER_DEGREE * std::max(0.01, std::cos(at.latitude * std::numbers::pi / 180)));
      at.course = 45;
      at.speed = speed;
      at.timestamp = Clock::shared().wallNow();
      // Copied out because deliver takes the mutex itself and must run after this scope.
      next = at;
    }
    world->deliver({next});
  });
  std::lock_guard guard(mutex_);
  walk_ = std::move(t);
}

void SimLocation::stopWalk() {
  // Moved out under the lock and cancelled outside it, so cancelling never holds the mutex that a
  // running step needs.
  Timer t;
  {
    std::lock_guard guard(mutex_);
    t = std::move(walk_);
  }
  t.cancel();
}

}  // namespace tavro
