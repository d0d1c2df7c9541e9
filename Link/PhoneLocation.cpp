/*
 * Streams the phone's position to the glasses while they ask for it, the user's switch is on and
 * the system permits it. `stream` records the wish in `wanted_` and `start` checks the other
 * conditions, so a wish refused for lack of permission is tried again when the authorization
 * changes. The location manager's callbacks hop to the main queue through weak pointers before
 * they touch any state. Each fix sent becomes one JSON LOC message.
 */
#include "Link/PhoneLocation.h"

#include "Link/Companion.h"
#include "Link/ProcessInstance.h"
#include "Link/Wire.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"

namespace tavro {

namespace {

using Status = LocationAuthorization;

constexpr const char* ASKED_ALWAYS_KEY = "location_always_asked";

ProcessInstance<PhoneLocation>& instance() {
  // Never deleted, so no destructor of the holder runs at process exit while other code may still
  // use it.
  static auto* i = new ProcessInstance<PhoneLocation>([] { return PhoneLocation::make(); });
  return *i;
}

bool askedAlways() {
  return UserDefaults::standard().boolValue(ASKED_ALWAYS_KEY).value_or(false);
}

}  // namespace

// ---- the one instance

std::shared_ptr<PhoneLocation> PhoneLocation::sharedPtr() {
  return instance().get();
}

PhoneLocation& PhoneLocation::shared() {
  return *sharedPtr();
}

void PhoneLocation::setSharedForTesting(std::shared_ptr<PhoneLocation> location) {
  instance().setStandIn(std::move(location));
}

std::shared_ptr<PhoneLocation> PhoneLocation::make(Parts parts) {
  auto p = std::shared_ptr<PhoneLocation>(new PhoneLocation(std::move(parts)));
  // Made only after the shared pointer owns the object: the manager's callbacks use
  // `weak_from_this`, which is empty during construction.
  p->makeManager();
  return p;
}

PhoneLocation::PhoneLocation(Parts parts)
    : makeLocations_(std::move(parts.locations)),
      notifications_(parts.notifications ? std::move(parts.notifications) : LocalNotifications::current()) {}

PhoneLocation::~PhoneLocation() {
  lm_.reset();  // no callback of the manager runs once it is gone
}

void PhoneLocation::makeManager() {
  lm_ = makeLocations_ ? makeLocations_(*this) : LocationManager::make(*this);
  LocationSettings settings;
  settings.desiredAccuracy = LocationManager::BEST_ACCURACY;
  settings.distanceFilter = DISTANCE_FILTER;
  settings.pausesAutomatically = false;
  lm_->apply(settings);
}

void PhoneLocation::linkTo(std::weak_ptr<Companion> companion) {
  companion_ = std::move(companion);
  // Remembers that a companion was given even after it is gone. `send` then drops the fix and does
  // not turn to the shared Companion.
  linked_ = true;
}

// ---- the user's switch and the permission

bool PhoneLocation::enabled() const {
  return UserDefaults::standard().boolValue(pref).value_or(false);
}

void PhoneLocation::setEnabled(bool on) {
  UserDefaults::standard().set(pref, on);
  if (on) {
    ask();
  } else {
    stop();
  }
  notifyChanged();
}

LocationAuthorization PhoneLocation::authorization() const {
  return lm_->authorizationStatus();
}

bool PhoneLocation::permitted() const {
  auto s = authorization();
  return s == Status::always || s == Status::whenInUse;
}

bool PhoneLocation::background() const {
  return authorization() == Status::always;
}

// Takes the next step towards Always: first the when-in-use request, then a single request for the
// upgrade. Once that has been used, or when access was denied, the app's settings page is opened
// instead.
void PhoneLocation::ask() {
  switch (authorization()) {
    case Status::notDetermined: lm_->requestWhenInUseAuthorization(); return;
    case Status::always: return;
    case Status::whenInUse:
      if (!askedAlways()) {
        // Kept in user defaults, so the upgrade request is not repeated after a restart.
        UserDefaults::standard().set(ASKED_ALWAYS_KEY, true);
        lm_->requestAlwaysAuthorization();
        return;
      }
      Application::shared().openAppSettings();
      return;
    default: Application::shared().openAppSettings(); return;
  }
}

void PhoneLocation::didChangeAuthorization() {
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto p = weak.lock()) p->authorizationChanged();
  });
}

void PhoneLocation::authorizationChanged() {
  notifyChanged();
  // A when-in-use grant leads straight on to the upgrade request. The `askedAlways` test matters
  // here: without it a later change would make `ask` open the settings page unprompted.
  if (enabled() && authorization() == Status::whenInUse && !askedAlways()) ask();
  // With Always granted, the notification from `promptAlways` has nothing left to ask for.
  if (background()) notifications_->removeDelivered({NOTIFICATION_ID});
  if (wanted_ && permitted()) start();
}

// ---- streaming

void PhoneLocation::stream(bool on) {
  wanted_ = on;
  if (on) {
    start();
  } else {
    stop();
  }
}

// Safe to call repeatedly, as a running stream returns at once. A refusal leaves `wanted_` as it
// is, so a later authorization change can try again.
void PhoneLocation::start() {
  if (streaming.get()) return;
  if (!enabled()) {
    LinkLog::note(TAG, "glasses asked for location — sharing is off");
    return;
  }
  if (!permitted()) {
    LinkLog::warn(TAG, "glasses asked for location — permission missing");
    return;
  }
  // Without Always, updates are begun only while the app is active; in the background the user is
  // notified instead.
  if (!background() && Application::shared().state() != AppState::active) {
    LinkLog::warn(TAG, "glasses asked for location in the background — needs Always");
    promptAlways();
    return;
  }
  // Changes a copy of the current settings, so the accuracy and distance filter from `makeManager`
  // carry over.
  LocationSettings settings = lm_->settings();
  settings.allowsBackgroundUpdates = true;
  settings.showsBackgroundIndicator = true;
  lm_->apply(settings);
  lm_->startUpdatingLocation();
  streaming = true;
  // The last known fix goes out at once, so the glasses need not wait for the next update.
  if (auto fix = lm_->location()) send(*fix);
  LinkLog::note(TAG, "sharing location with the glasses");
}

void PhoneLocation::stop() {
  if (!streaming.get()) return;
  lm_->stopUpdatingLocation();
  LocationSettings settings = lm_->settings();
  settings.allowsBackgroundUpdates = false;
  lm_->apply(settings);
  streaming = false;
  LinkLog::note(TAG, "stopped sharing location");
}

void PhoneLocation::didUpdateLocations(const std::vector<LocationFix>& fixes) {
  if (fixes.empty()) return;
  DispatchQueue::main().async([weak = weak_from_this(), fix = fixes.back()] {
    auto p = weak.lock();
    // Tested again on the main queue, because `stop` may have run after the fix was posted. Only
    // the last fix of a batch is sent.
    if (p && p->streaming.get()) p->send(fix);
  });
}

// A negative accuracy, speed or course means the value is not valid. A horizontal accuracy of -1
// is sent as 50, while altitude, speed and course are left out; a speed of 0 is valid and is sent.
void PhoneLocation::send(const LocationFix& fix) {
  Wire::Dict loc{{"lat", fix.latitude}, {"lon", fix.longitude}};
  if (fix.horizontalAccuracy < 0) {
    loc["acc"] = 50;
  } else {
    loc["acc"] = fix.horizontalAccuracy;
  }
  loc["t"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(fix.timestamp.time_since_epoch()).count());
  if (fix.verticalAccuracy >= 0) {
    loc["alt"] = fix.altitude;
    loc["vacc"] = fix.verticalAccuracy;
  }
  if (fix.speed >= 0) loc["spd"] = fix.speed;
  if (fix.course >= 0) loc["brg"] = fix.course;
  Bytes payload = Wire::json(loc);
  if (!linked_) {
    Companion::shared().send(Wire::LOC, payload);
  } else if (auto c = companion_.lock()) {
    c->send(Wire::LOC, payload);
  }
}

void PhoneLocation::promptAlways() {
  if (promptedThisRun_) return;
  // Set before the answer arrives, so a refusal also counts and the user is asked at most once per
  // run by this object.
  promptedThisRun_ = true;
  auto center = notifications_;
  // The callback holds the notification centre and not this object, so it can still run after the
  // object is gone.
  center->requestAuthorization([center](bool granted) {
    if (!granted) return;
    LocalNotification n;
    n.identifier = NOTIFICATION_ID;
    n.title = S::t("location_always_title");
    n.body = S::t("location_always_text");
    n.userInfo = {{"ask_location", "true"}};
    center->add(n);
  });
}

}  // namespace tavro
