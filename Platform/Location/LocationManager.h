#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// What the user allowed the app, numbered as the app's settings and logic expect.
enum class LocationAuthorization : int {
  notDetermined = 0,
  restricted = 1,  // the system offers no location to this app
  denied = 2,
  always = 3,
  whenInUse = 4,
};

const char* toString(LocationAuthorization status);

// One position fix. The four accuracy-like values are negative when the source does not know
// them.
struct LocationFix {
  double latitude = 0;             // degrees
  double longitude = 0;            // degrees
  double altitude = 0;             // metres, meaningful only with a vertical accuracy of 0 or more
  double horizontalAccuracy = -1;  // metres
  double verticalAccuracy = -1;    // metres
  double speed = -1;               // metres per second
  double course = -1;              // degrees clockwise from north
  WallTime timestamp{};

  bool operator==(const LocationFix&) const = default;
};

// Hears a location manager. Calls may come on any thread; receivers move to their own.
class LocationDelegate {
 public:
  virtual ~LocationDelegate() = default;
  // New fixes, oldest first.
  virtual void didUpdateLocations(const std::vector<LocationFix>& fixes) = 0;
  // The authorisation was reported: once after the manager is made, then on every change.
  virtual void didChangeAuthorization() = 0;
};

// How the app wants its fixes; kept by each manager (the simulated one shows them to tests).
struct LocationSettings {
  double desiredAccuracy = 0;  // metres; 0 asks for the best the source has
  double distanceFilter = 0;   // metres a fix must move before the next is reported
  bool pausesAutomatically = true;
  bool allowsBackgroundUpdates = false;
  bool showsBackgroundIndicator = false;

  bool operator==(const LocationSettings&) const = default;
};

// The system's location service as one app sees it.
class LocationManager {
 public:
  static constexpr double BEST_ACCURACY = 0;

  using Factory = std::function<std::unique_ptr<LocationManager>(LocationDelegate&)>;

  virtual ~LocationManager() = default;

  virtual LocationAuthorization authorizationStatus() const = 0;
  // Ask the user; the answer comes later as an authorisation change (or never, when dismissed).
  virtual void requestWhenInUseAuthorization() = 0;
  virtual void requestAlwaysAuthorization() = 0;

  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  // The last fix this manager knows, or none.
  virtual std::optional<LocationFix> location() const = 0;

  virtual void apply(const LocationSettings& settings) = 0;
  virtual LocationSettings settings() const = 0;

  // A manager of the process's location service: GeoClue on the system bus unless another
  // factory was installed (the demo installs the simulated one).
  static std::unique_ptr<LocationManager> make(LocationDelegate& delegate);
  static void setFactory(Factory factory);
};

}  // namespace tavro
