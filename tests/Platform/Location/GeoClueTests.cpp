// The GeoClue backend on a private message bus: without the service the app is restricted; with
// a stand-in service it starts a client, reads its fixes and hears a refusal.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Location/GeoClueLocationManager.h"
#include "Platform/Storage/Files.h"
#include "PrivateBus.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Both paths serve twice: as the places where the objects are registered, and as the values handed
// to the manager, CLIENT_PATH by GetClient and LOCATION_PATH by the signal and the Location
// property.
constexpr const char* CLIENT_PATH = "/org/freedesktop/GeoClue2/Client/1";
constexpr const char* LOCATION_PATH = "/org/freedesktop/GeoClue2/Location/1";

// A stand-in for GeoClue: one client, one location, answered from its own thread.
class FakeGeoClue final : public test::BusService {
 public:
  // With `refuse` set, GetClient still answers as usual and only Start fails, so the refusal comes
  // after the manager has found the service.
  explicit FakeGeoClue(const std::string& address, bool refuse = false) : BusService(address), refuse_(refuse) {
    check(sd_bus_add_object_vtable(bus(), nullptr, "/org/freedesktop/GeoClue2/Manager",
                                   "org.freedesktop.GeoClue2.Manager", managerTable, this));
    check(sd_bus_add_object_vtable(bus(), nullptr, CLIENT_PATH, "org.freedesktop.GeoClue2.Client", clientTable, this));
    check(sd_bus_add_object_vtable(bus(), nullptr, LOCATION_PATH, "org.freedesktop.GeoClue2.Location", locationTable,
                                   this));
    serve(GeoClueLocationManager::SERVICE);
  }
  // The handlers use desktopId_ and lock_, which are gone before the base destructor runs, so the
  // service is stopped while they still exist.
  ~FakeGeoClue() override { stop(); }
  bool started() const { return started_; }
  // Returns a copy made under the lock, because the setter writes the string on the service's
  // thread while the test reads it on its own.
  std::string desktopId() const {
    std::lock_guard guard(lock_);
    return desktopId_;
  }
  std::uint32_t threshold() const { return threshold_; }

 private:
  static int getClient(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "o", CLIENT_PATH);
  }
  static int onStart(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<FakeGeoClue*>(data);
    // sd_bus_error_set fills in `error` and returns a negative errno, which makes sd-bus send an
    // error reply. started_ stays false and no LocationUpdated goes out.
    if (self->refuse_) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not allowed");
    self->started_ = true;
    // The reply is sent before the signal, so the caller sees Start answered before it hears of a
    // location. The signal carries the old and the new path; both must be valid object paths, so
    // "/" fills the place of an old one that does not exist.
    int r = sd_bus_reply_method_return(m, "");
    sd_bus_emit_signal(self->bus(), CLIENT_PATH, "org.freedesktop.GeoClue2.Client", "LocationUpdated", "oo", "/",
                       LOCATION_PATH);
    return r;
  }
  static int onStop(sd_bus_message* m, void* data, sd_bus_error*) {
    static_cast<FakeGeoClue*>(data)->started_ = false;
    return sd_bus_reply_method_return(m, "");
  }
  static int getDesktopId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                          sd_bus_error*) {
    // The temporary string lives until the end of this statement, and the append copies its text
    // into the reply, so the pointer need not last longer.
    return sd_bus_message_append(reply, "s", static_cast<FakeGeoClue*>(data)->desktopId().c_str());
  }
  static int setDesktopId(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* data,
                          sd_bus_error*) {
    const char* id = nullptr;
    int r = sd_bus_message_read(value, "s", &id);
    auto* self = static_cast<FakeGeoClue*>(data);
    std::lock_guard guard(self->lock_);
    // `id` is still null when the read fails, and a std::string must not be built from null; the
    // negative `r` then reports the failure to the caller.
    self->desktopId_ = id ? id : "";
    return r;
  }
  static int getUint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
    // The append takes C variadic arguments, so the atomic is loaded into a plain 32-bit value,
    // the size that "u" expects.
    return sd_bus_message_append(reply, "u", static_cast<FakeGeoClue*>(data)->threshold_.load());
  }
  // Shared by two writable properties. Only DistanceThreshold is kept; a RequestedAccuracyLevel is
  // read and dropped, so that writing it succeeds without changing what threshold() returns.
  static int setUint(sd_bus*, const char*, const char*, const char* property, sd_bus_message* value, void* data,
                     sd_bus_error*) {
    std::uint32_t v = 0;
    int r = sd_bus_message_read(value, "u", &v);
    if (std::string(property) == "DistanceThreshold") static_cast<FakeGeoClue*>(data)->threshold_ = v;
    return r;
  }
  static int getLocationPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    return sd_bus_message_append(reply, "o", LOCATION_PATH);
  }
  // One getter for six properties, told apart by name. Altitude is the one without a branch of its
  // own, and takes the last value. The whole-number branches become doubles through the common
  // type of the conditional, as "d" needs.
  static int getDouble(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    const std::string p = property;
    double v = p == "Latitude"    ? 52.52
               : p == "Longitude" ? 13.405
               : p == "Accuracy"  ? 25
               : p == "Speed"     ? -1
               : p == "Heading"   ? 270
                                  : -1.7976931348623157e308;
    return sd_bus_message_append(reply, "d", v);
  }
  static int getTimestamp(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Seconds, then microseconds within the second. The explicit 64-bit types matter because
    // variadic arguments are not converted to fit "t".
    return sd_bus_message_append(reply, "(tt)", std::uint64_t{1768467600}, std::uint64_t{250000});
  }

  static constexpr sd_bus_vtable managerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetClient", "", "o", getClient, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  // The signature strings are the contract with the handlers: sd-bus matches incoming messages
  // against them, and each handler must read or append exactly those types.
  static constexpr sd_bus_vtable clientTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Start", "", "", onStart, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Stop", "", "", onStop, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("Location", "o", getLocationPath, 0, 0),
      SD_BUS_WRITABLE_PROPERTY("DesktopId", "s", getDesktopId, setDesktopId, 0, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_WRITABLE_PROPERTY("DistanceThreshold", "u", getUint, setUint, 0, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_WRITABLE_PROPERTY("RequestedAccuracyLevel", "u", getUint, setUint, 0, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("LocationUpdated", "oo", 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable locationTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Latitude", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Longitude", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Accuracy", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Altitude", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Speed", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Heading", "d", getDouble, 0, 0),
      SD_BUS_PROPERTY("Timestamp", "(tt)", getTimestamp, 0, 0),
      SD_BUS_VTABLE_END,
  };

  // Set in the constructor and not changed afterwards, so the service's thread reads it without a
  // lock.
  bool refuse_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint32_t> threshold_{0};
  mutable std::mutex lock_;
  std::string desktopId_;
};

// Writes down what the manager reports, from whatever thread it reports on.
class Reports final : public LocationDelegate {
 public:
  // Adds to what came before, so fixes()[0] stays the first fix however many follow.
  void didUpdateLocations(const std::vector<LocationFix>& fixes) override {
    std::lock_guard guard(lock_);
    fixes_.insert(fixes_.end(), fixes.begin(), fixes.end());
    changed_.notify_all();
  }
  void didChangeAuthorization() override {
    std::lock_guard guard(lock_);
    ++authorizations_;
    changed_.notify_all();
  }
  // `n` is a running total, not a number of new reports. Fixes wake the same condition variable,
  // and the predicate sends the waiter back to sleep when the wake-up was for something else.
  bool waitForAuthorizations(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return authorizations_ >= n; });
  }
  bool waitForFix() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return !fixes_.empty(); });
  }
  int authorizations() const {
    std::lock_guard guard(lock_);
    return authorizations_;
  }
  // A copy, so a test can index it while further reports arrive.
  std::vector<LocationFix> fixes() const {
    std::lock_guard guard(lock_);
    return fixes_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int authorizations_ = 0;
  std::vector<LocationFix> fixes_;
};

}  // namespace

TEST(GeoClueTest, WithoutTheServiceOrABusTheAppIsRestricted) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  // Two ways to have no service: a working bus on which nobody owns the name, and an address where
  // there is no bus at all. The address is added to the failure messages to tell the rounds apart.
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
    // Declared before the manager, so it is destroyed after it and is still there for a late
    // report.
    Reports reports;
    GeoClueLocationManager manager(reports, address);
    ASSERT_TRUE(reports.waitForAuthorizations(1)) << address;
    EXPECT_EQ(manager.authorizationStatus(), LocationAuthorization::restricted) << address;
    manager.startUpdatingLocation();  // nothing to start
    // Nothing can be waited for when no fix is expected, so a wrong one gets 50 ms to turn up
    // before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(reports.fixes().empty());
    EXPECT_EQ(manager.location(), std::nullopt);
  }
}

TEST(GeoClueTest, TheServiceGivesFixesWithWhatItKnows) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  FakeGeoClue service(bus.address());
  ASSERT_TRUE(service.ok());
  Reports reports;
  GeoClueLocationManager manager(reports, bus.address());
  // The first report says that the status has been settled; reading authorizationStatus() before
  // it could see an earlier value.
  ASSERT_TRUE(reports.waitForAuthorizations(1));
  EXPECT_EQ(manager.authorizationStatus(), LocationAuthorization::always);

  LocationSettings settings;
  // The filter is a double here and an unsigned number on the bus: 5.0 must arrive at the service
  // as 5.
  settings.distanceFilter = 5.0;
  manager.apply(settings);
  manager.startUpdatingLocation();
  ASSERT_TRUE(reports.waitForFix());
  EXPECT_TRUE(service.started());
  EXPECT_EQ(service.desktopId(), GeoClueLocationManager::DESKTOP_ID);
  EXPECT_EQ(service.threshold(), 5u);
  LocationFix fix = reports.fixes()[0];
  EXPECT_EQ(fix.latitude, 52.52);
  EXPECT_EQ(fix.longitude, 13.405);
  EXPECT_EQ(fix.horizontalAccuracy, 25);
  EXPECT_LT(fix.verticalAccuracy, 0);  // GeoClue knows no vertical accuracy
  // The service answers -1 for the speed, and the fix must keep it negative and not turn it into a
  // standstill of 0.
  EXPECT_LT(fix.speed, 0);
  EXPECT_EQ(fix.course, 270);
  // 1768467600 s and 250000 µs make 1768467600 × 1000 + 250 = 1768467600250 ms, so both halves of
  // the timestamp have to be used.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fix.timestamp.time_since_epoch()).count(),
            1768467600250);
  EXPECT_EQ(manager.location(), fix);

  manager.stopUpdatingLocation();
  // Stop is handled on the service's thread and nothing signals its arrival, so the flag is
  // polled: at most 200 rounds of 10 ms, about two seconds, and less when Stop comes early.
  for (int i = 0; i < 200 && service.started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(service.started());
}

TEST(GeoClueTest, ARefusalTurnsTheStatusToDenied) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  FakeGeoClue service(bus.address(), true);
  ASSERT_TRUE(service.ok());
  Reports reports;
  GeoClueLocationManager manager(reports, bus.address());
  ASSERT_TRUE(reports.waitForAuthorizations(1));
  manager.startUpdatingLocation();
  // The first report was the status at the start and the second is the refusal. Waiting for 1
  // again would return at once, perhaps before Start had been answered.
  ASSERT_TRUE(reports.waitForAuthorizations(2));
  EXPECT_EQ(manager.authorizationStatus(), LocationAuthorization::denied);
  EXPECT_TRUE(reports.fixes().empty());
}
