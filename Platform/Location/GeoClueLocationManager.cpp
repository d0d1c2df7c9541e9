/*
 * Runs a GeoClue client on a dedicated thread that owns the bus connection. Public calls put jobs
 * in a locked queue and wake the thread through an eventfd; the thread alternates between jobs,
 * bus messages and poll. Location signals are read into a LocationFix, stored as the last fix and
 * passed to the delegate. The mutex covers the queue, the last fix and the settings, and is
 * released before the delegate is called, so a delegate may call back into the manager.
 */
#include "Platform/Location/GeoClueLocationManager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

namespace {

constexpr const char* MANAGER_PATH = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* MANAGER_IFACE = "org.freedesktop.GeoClue2.Manager";
constexpr const char* CLIENT_IFACE = "org.freedesktop.GeoClue2.Client";
constexpr const char* LOCATION_IFACE = "org.freedesktop.GeoClue2.Location";
constexpr std::uint32_t ACCURACY_EXACT = 8;  // GClueAccuracyLevel: the best the sources have

// Frees the error's strings when the scope ends. Copying is deleted because two owners would free
// them twice.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }
  bool denied() const { return sd_bus_error_has_name(&error_, SD_BUS_ERROR_ACCESS_DENIED) != 0; }

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without the C compound literal
};

// Owns the reply of one call; unref accepts null, so a failed call needs no special case. Strings
// read from the message point into it and are valid only while the Reply lives.
class Reply {
 public:
  ~Reply() { sd_bus_message_unref(message_); }
  sd_bus_message** out() { return &message_; }
  sd_bus_message* get() const { return message_; }

 private:
  sd_bus_message* message_ = nullptr;
};

// Accepts a service that is either running already or startable by the bus. A failed first query
// is not final: the second one still decides.
bool serviceOffered(sd_bus* bus) {
  {
    BusError error;
    Reply reply;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           error.get(), reply.out(), "s", GeoClueLocationManager::SERVICE) >= 0 &&
        sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned) {
      return true;
    }
  }
  // GeoClue usually starts on demand: it is there when the bus can activate it.
  BusError error;
  Reply reply;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", error.get(), reply.out(), "") < 0) {
    return false;
  }
  char** names = nullptr;
  if (sd_bus_message_read_strv(reply.get(), &names) < 0 || !names) return false;
  bool found = false;
  // The caller owns the array and its strings, so the loop goes on after a match in order to free
  // the rest.
  for (char** n = names; *n; ++n) {
    if (std::string(*n) == GeoClueLocationManager::SERVICE) found = true;
    free(*n);
  }
  free(names);
  return found;
}

// Gives the fallback when the property can't be read or is infinite or NaN, so a NaN result can
// come only from a NaN fallback.
double readDouble(sd_bus* bus, const char* path, const char* name, double fallback) {
  BusError error;
  double v = fallback;
  if (sd_bus_get_property_trivial(bus, GeoClueLocationManager::SERVICE, path, LOCATION_IFACE, name, error.get(), 'd',
                                  &v) < 0 ||
      !std::isfinite(v)) {
    return fallback;
  }
  return v;
}

// Builds a fix from the properties of one location object. A missing coordinate, seen as the NaN
// fallback, rejects the whole fix; the other values have defaults.
std::optional<LocationFix> readFix(sd_bus* bus, const char* path) {
  if (!path || std::string(path) == "/") return std::nullopt;
  LocationFix fix;
  fix.latitude = readDouble(bus, path, "Latitude", NAN);
  fix.longitude = readDouble(bus, path, "Longitude", NAN);
  if (std::isnan(fix.latitude) || std::isnan(fix.longitude)) return std::nullopt;
  fix.horizontalAccuracy = readDouble(bus, path, "Accuracy", -1);
  // GeoClue writes the lowest double for an unknown altitude and knows no vertical accuracy.
  double altitude = readDouble(bus, path, "Altitude", -DBL_MAX);
  // The lowest double is finite and so passes through readDouble; an unknown altitude and an
  // unreadable one both end up as 0.
  fix.altitude = altitude > -DBL_MAX ? altitude : 0;
  fix.verticalAccuracy = -1;
  fix.speed = readDouble(bus, path, "Speed", -1);
  fix.course = readDouble(bus, path, "Heading", -1);
  BusError error;
  Reply reply;
  std::uint64_t seconds = 0, micros = 0;
  if (sd_bus_get_property(bus, GeoClueLocationManager::SERVICE, path, LOCATION_IFACE, "Timestamp", error.get(),
                          reply.out(), "(tt)") >= 0 &&
      sd_bus_message_read(reply.get(), "(tt)", &seconds, &micros) >= 0 && seconds > 0) {
    // The pair is seconds plus microseconds since the epoch: (1700000000, 250000) becomes
    // 1700000000.25 s. An unreadable or zero time falls back to the time of receipt.
    fix.timestamp = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                            std::chrono::microseconds(micros)));
  } else {
    fix.timestamp = std::chrono::system_clock::now();
  }
  return fix;
}

}  // namespace

// The connection state, living on the stack of run(). Jobs get it by reference on that same
// thread, so its fields need no lock.
struct GeoClueLocationManager::Bus {
  explicit Bus(GeoClueLocationManager& o) : owner(o) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GeoClueLocationManager& owner;
  sd_bus* bus = nullptr;
  std::string client;
  sd_bus_slot* updates = nullptr;
  bool started = false;

  // Order matters: Stop needs the open connection, and the signal slot is released before the
  // connection is flushed and closed.
  ~Bus() {
    if (started) {
      BusError error;
      sd_bus_call_method(bus, SERVICE, client.c_str(), CLIENT_IFACE, "Stop", error.get(), nullptr, "");
    }
    sd_bus_slot_unref(updates);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // The status is stored first, so a delegate that asks for it sees denied. Nothing sets it back
  // to always, so later starts return early.
  void refuse() {
    owner.status_ = LocationAuthorization::denied;
    owner.delegate_.didChangeAuthorization();
  }

  // Called from sd_bus_process on the bus thread. An unreadable signal or an incomplete fix is
  // dropped and the last good fix stays.
  static int onUpdated(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    const char* old = nullptr;
    const char* now = nullptr;
    if (sd_bus_message_read(m, "oo", &old, &now) < 0) return 0;
    auto fix = readFix(self->bus, now);
    if (!fix) return 0;
    {
      std::lock_guard guard(self->owner.mutex_);
      self->owner.last_ = *fix;
    }
    self->owner.delegate_.didUpdateLocations({*fix});
    return 0;
  }

  // Does nothing while already started, without a bus, or unless the status is always. The client
  // is requested once and reused after a stop.
  void start(const LocationSettings& settings) {
    if (started || !bus || owner.status_.load() != LocationAuthorization::always) return;
    if (client.empty()) {
      BusError error;
      Reply reply;
      const char* path = nullptr;
      if (sd_bus_call_method(bus, SERVICE, MANAGER_PATH, MANAGER_IFACE, "GetClient", error.get(), reply.out(), "") <
              0 ||
          sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
        if (error.denied()) refuse();
        return;
      }
      // Copied because path points into the reply, which goes at the end of this block.
      client = path;
      // Subscribed before Start, so the first signal can't slip by. Doing it along with the
      // client's creation keeps it to one subscription.
      sd_bus_match_signal(bus, &updates, SERVICE, client.c_str(), CLIENT_IFACE, "LocationUpdated", &Bus::onUpdated,
                          this);
    }
    BusError e1, e2, e3;
    sd_bus_set_property(bus, SERVICE, client.c_str(), CLIENT_IFACE, "DesktopId", e1.get(), "s", DESKTOP_ID);
    sd_bus_set_property(bus, SERVICE, client.c_str(), CLIENT_IFACE, "RequestedAccuracyLevel", e2.get(), "u",
                        ACCURACY_EXACT);
    // GeoClue takes whole metres, unsigned: 12.4 becomes 12, and a negative filter such as -1
    // becomes 0 instead of wrapping to a huge number.
    const auto threshold = static_cast<std::uint32_t>(std::max(0.0, std::round(settings.distanceFilter)));
    sd_bus_set_property(bus, SERVICE, client.c_str(), CLIENT_IFACE, "DistanceThreshold", e3.get(), "u", threshold);
    BusError error;
    if (sd_bus_call_method(bus, SERVICE, client.c_str(), CLIENT_IFACE, "Start", error.get(), nullptr, "") < 0) {
      if (error.denied()) refuse();
      return;
    }
    // Set only on success, so after a failure other than a refusal the next start tries again.
    started = true;
  }

  // Keeps the client and its subscription for the next start.
  void stop() {
    if (!started) return;
    BusError error;
    sd_bus_call_method(bus, SERVICE, client.c_str(), CLIENT_IFACE, "Stop", error.get(), nullptr, "");
    started = false;
  }
};

GeoClueLocationManager::GeoClueLocationManager(LocationDelegate& delegate, std::string busAddress)
    : delegate_(delegate), address_(std::move(busAddress)) {
  // Created before the thread, which polls it. Non-blocking, because run() also reads it when
  // something else ended the poll.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = startNamedThread("geoclue", [this] { run(); });
}

// The flag is set before the wake, so the woken thread sees it. Joining lets run() destroy its Bus
// while the members it refers to still exist. Jobs still in the queue at that point are dropped.
GeoClueLocationManager::~GeoClueLocationManager() {
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
  }
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

// The job is queued before the write, so a thread woken by it finds the job.
void GeoClueLocationManager::post(std::function<void(Bus&)> job) {
  {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void GeoClueLocationManager::run() {
  Bus b(*this);
  sd_bus* bus = nullptr;
  int opened = -1;
  if (address_.empty()) {
    opened = sd_bus_open_system(&bus);
  } else if (sd_bus_new(&bus) >= 0) {
    sd_bus_set_address(bus, address_.c_str());
    // A hand-built connection must be told that it talks to a bus daemon, so that it registers
    // there; sd_bus_open_system does this itself.
    sd_bus_set_bus_client(bus, 1);
    opened = sd_bus_start(bus);
  }
  if (opened >= 0) {
    b.bus = bus;
  } else if (bus) {
    sd_bus_unref(bus);
  }
  // Without a connection b.bus stays null: the status is restricted, start and stop do nothing,
  // and the loop still serves other jobs.
  status_ = b.bus && serviceOffered(b.bus) ? LocationAuthorization::always : LocationAuthorization::restricted;
  delegate_.didChangeAuthorization();

  for (;;) {
    std::deque<std::function<void(Bus&)>> jobs;
    {
      std::lock_guard guard(mutex_);
      if (quit_) break;
      // Jobs are taken out in one swap and run unlocked, so a delegate called by a job can post
      // another.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(b);
    if (b.bus) {
      // Repeated until nothing is left, since sd-bus may hold messages it has already read, for
      // which the descriptor would not wake poll.
      while (sd_bus_process(b.bus, nullptr) > 0) {
      }
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    if (b.bus) {
      fds[1].fd = sd_bus_get_fd(b.bus);
      int events = sd_bus_get_events(b.bus);
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      std::uint64_t until = 0;
      // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for
      // none.
      if (sd_bus_get_timeout(b.bus, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::uint64_t nowUs =
            static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000);
        // Rounded up to avoid waking early and spinning: 1500 µs left gives (1500 + 999) / 1000 =
        // 2 ms. A past deadline gives 0, and the cap of 60000 keeps the value within int.
        timeoutMs = until > nowUs ? static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000)) : 0;
      }
    }
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    // One read resets the counter, so several posts merge into one wake. Their jobs were queued
    // before the writes and are found on the next round.
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
  }
}

LocationAuthorization GeoClueLocationManager::authorizationStatus() const {
  return status_.load();
}

void GeoClueLocationManager::requestWhenInUseAuthorization() {
  post([this](Bus&) { delegate_.didChangeAuthorization(); });
}

void GeoClueLocationManager::requestAlwaysAuthorization() {
  post([this](Bus&) { delegate_.didChangeAuthorization(); });
}

// Takes the settings as they are now. Of these, distanceFilter reaches GeoClue; a later apply
// takes effect at the first start after a stop.
void GeoClueLocationManager::startUpdatingLocation() {
  LocationSettings s = settings();
  post([s](Bus& b) { b.start(s); });
}

void GeoClueLocationManager::stopUpdatingLocation() {
  post([](Bus& b) { b.stop(); });
}

std::optional<LocationFix> GeoClueLocationManager::location() const {
  std::lock_guard guard(mutex_);
  return last_;
}

void GeoClueLocationManager::apply(const LocationSettings& settings) {
  std::lock_guard guard(mutex_);
  settings_ = settings;
}

LocationSettings GeoClueLocationManager::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

}  // namespace tavro
