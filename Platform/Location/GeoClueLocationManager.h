#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Location/LocationManager.h"

namespace tavro {

// The location service of a Linux machine: GeoClue2 on the system bus, through sd-bus. Where the
// bus or the service is missing the app is restricted (status 1). Where it runs, whether this app
// may locate the machine is GeoClue's own decision, taken when updates start; a desktop does not
// suspend apps in the background, so a machine that offers GeoClue counts as Always until
// GeoClue refuses, which turns the status to denied. GeoClue gives no vertical accuracy, so its
// fixes carry none (their altitude is not used).
//
// The bus is used on one thread of its own ("geoclue"); the delegate is called from there.
class GeoClueLocationManager final : public LocationManager {
 public:
  static constexpr const char* SERVICE = "org.freedesktop.GeoClue2";
  static constexpr const char* DESKTOP_ID = "ulvotavro";

  // `busAddress` empty: the system bus; otherwise that bus (tests run a private one).
  explicit GeoClueLocationManager(LocationDelegate& delegate, std::string busAddress = {});
  ~GeoClueLocationManager() override;
  GeoClueLocationManager(const GeoClueLocationManager&) = delete;
  GeoClueLocationManager& operator=(const GeoClueLocationManager&) = delete;

  LocationAuthorization authorizationStatus() const override;
  // GeoClue has no prompt of its own to show: both report the status again.
  void requestWhenInUseAuthorization() override;
  void requestAlwaysAuthorization() override;
  void startUpdatingLocation() override;
  void stopUpdatingLocation() override;
  std::optional<LocationFix> location() const override;
  void apply(const LocationSettings& settings) override;
  LocationSettings settings() const override;

  struct Bus;

 private:
  void post(std::function<void(Bus&)> job);
  void run();

  LocationDelegate& delegate_;
  std::string address_;
  std::atomic<LocationAuthorization> status_{LocationAuthorization::notDetermined};
  mutable std::mutex mutex_;  // the fields below
  std::deque<std::function<void(Bus&)>> jobs_;
  bool quit_ = false;
  std::optional<LocationFix> last_;
  LocationSettings settings_;
  int wake_ = -1;  // an eventfd that wakes the bus thread for new jobs
  std::thread thread_;
};

}  // namespace tavro
