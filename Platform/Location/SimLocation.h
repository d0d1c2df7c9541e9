#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Location/LocationManager.h"

namespace tavro {

// A location service whose authorisation, fixes and answers to the permission prompts belong
// to the test (or the demo). Managers made by `factory()` follow it and call their delegates on
// the main queue, as the phone's service does for a manager made on the main thread.
class SimLocation final : public std::enable_shared_from_this<SimLocation> {
 public:
  static std::shared_ptr<SimLocation> make(LocationAuthorization status = LocationAuthorization::notDetermined);

  LocationManager::Factory factory();

  LocationAuthorization authorization() const;
  // The user changed the permission (in the system settings): every manager hears of it.
  void setAuthorization(LocationAuthorization status);
  // What the user picks when a prompt is shown; none closes it without a decision. A prompt is
  // shown only while the app may still be asked: When In Use while nothing is decided, Always
  // while nothing is decided or only When In Use is.
  void setWhenInUseAnswer(std::optional<LocationAuthorization> answer);
  void setAlwaysAnswer(std::optional<LocationAuthorization> answer);
  int whenInUseRequests() const;
  int alwaysRequests() const;

  void setLastKnown(std::optional<LocationFix> fix);
  std::optional<LocationFix> lastKnown() const;
  // Hands the fixes to every manager that is updating; the newest becomes the last known fix.
  void deliver(std::vector<LocationFix> fixes);
  bool updating() const;
  // The settings of the newest manager, none before the first.
  std::optional<LocationSettings> settings() const;

  // For the demo: from `start`, a fix every `every` of the shared clock, each `stepMetres`
  // further north-east, stamped with the clock's wall time.
  void walk(LocationFix start, Duration every, double stepMetres);
  void stopWalk();

  // Called by its managers when the app asks.
  void requestedWhenInUse();
  void requestedAlways();

  struct Core;

 private:
  SimLocation() = default;
  std::vector<std::shared_ptr<Core>> liveManagers();
  void report(const std::shared_ptr<Core>& core);

  mutable std::mutex mutex_;
  LocationAuthorization status_ = LocationAuthorization::notDetermined;
  std::optional<LocationAuthorization> whenInUseAnswer_ = LocationAuthorization::whenInUse;
  std::optional<LocationAuthorization> alwaysAnswer_ = LocationAuthorization::always;
  int whenInUseRequests_ = 0;
  int alwaysRequests_ = 0;
  std::optional<LocationFix> lastKnown_;
  std::vector<std::weak_ptr<Core>> managers_;
  std::weak_ptr<Core> newest_;
  Timer walk_;
  LocationFix walkAt_;
};

}  // namespace tavro
