#pragma once

#include <memory>

#include "Platform/LocalNotify/LocalNotifications.h"
#include "Platform/Location/LocationManager.h"
#include "Platform/Observe/Published.h"

namespace tavro {

class Companion;

// Streams the phone's position to the glasses as LOC messages while the glasses ask for it and
// the user shares it, walks the user through the permission (When In Use, then Always once, then
// the system settings) and, when the glasses ask while the app is in the background without
// Always, posts the "location_always" notification once per run. One per process (`shared`);
// everything runs on the main queue.
class PhoneLocation final : public ObservableObject,
                            public std::enable_shared_from_this<PhoneLocation>,
                            private LocationDelegate {
 public:
  static constexpr const char* TAG = "TavroLoc";
  static constexpr const char* pref = "share_location";
  static constexpr const char* NOTIFICATION_ID = "location_always";
  static constexpr double DISTANCE_FILTER = 5.0;  // metres

  // Empty members take the process's own: its location service and its notifications.
  struct Parts {
    LocationManager::Factory locations;
    std::shared_ptr<LocalNotifications> notifications;
  };

  static PhoneLocation& shared();
  static std::shared_ptr<PhoneLocation> sharedPtr();
  static std::shared_ptr<PhoneLocation> make(Parts parts = {});
  // Tests: the instance `shared` returns from now on; null returns to the process's own.
  static void setSharedForTesting(std::shared_ptr<PhoneLocation> location);
  ~PhoneLocation() override;

  // Whether positions are flowing to the glasses.
  Published<bool> streaming{this, false};

  // The user's sharing switch ("share_location"); switching on asks for permission, off stops.
  bool enabled() const;
  void setEnabled(bool on);
  // When In Use or Always.
  bool permitted() const;
  // Always.
  bool background() const;
  LocationAuthorization authorization() const;

  // The glasses' wish (LOC_WANT), or false on link loss.
  void stream(bool on);
  // Moves the permission one step on.
  void ask();

  // The session the fixes go to; unset, `Companion::shared()`.
  void linkTo(std::weak_ptr<Companion> companion);

 private:
  explicit PhoneLocation(Parts parts);
  void makeManager();
  void didUpdateLocations(const std::vector<LocationFix>& fixes) override;
  void didChangeAuthorization() override;
  void authorizationChanged();
  void start();
  void stop();
  void promptAlways();
  void send(const LocationFix& fix);

  LocationManager::Factory makeLocations_;
  std::shared_ptr<LocalNotifications> notifications_;
  std::unique_ptr<LocationManager> lm_;
  std::weak_ptr<Companion> companion_;
  bool linked_ = false;
  bool wanted_ = false;
  bool promptedThisRun_ = false;
};

}  // namespace tavro
