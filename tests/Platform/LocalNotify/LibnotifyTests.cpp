// The desktop's notifications through libnotify: refused while no notification server answers;
// with a stand-in server, shown, replaced and taken away again.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/LocalNotify/LibnotifyNotifications.h"
#include "PrivateBus.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// org.freedesktop.Notifications, as far as libnotify asks.
class FakeServer final : public test::BusService {
 public:
  explicit FakeServer(const std::string& address) : BusService(address) {
    // `this` goes in as the userdata pointer, and sd-bus hands it to each handler of the table as
    // `data`. That is how the static handlers below reach the list of calls.
    check(sd_bus_add_object_vtable(bus(), nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   table, this));
    serve("org.freedesktop.Notifications");
  }
  // Stopped here and not left to the base destructor: by the time that one runs, lock_, changed_
  // and calls_ are already destroyed, and a handler may still want them.
  ~FakeServer() override { stop(); }
  // "notify <replaces> <summary> | <body>" and "close <id>", in order.
  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // `n` counts all calls since the server was built, not new ones, so a test waits for 1, then 2,
  // then 3. False means five seconds passed first.
  bool waitForCalls(std::size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return calls_.size() >= n; });
  }

 private:
  void add(std::string call) {
    {
      std::lock_guard guard(lock_);
      calls_.push_back(std::move(call));
    }
    // The lock is given up before the wake-up, so the waiting test can take it straight away.
    changed_.notify_all();
  }
  static int info(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "fake", "ulvo", "1", "1.2");
  }
  static int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "as", 1, "body");
  }
  static int notify(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    // Reads the first five of the eight arguments in the signature; actions, hints and timeout
    // stay unread because no test looks at them.
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    auto* self = static_cast<FakeServer*>(data);
    self->add("notify " + std::to_string(replaces) + " " + summary + " | " + body);
    // Each notification gets the id 7, so a later "notify 7" or "close 7" shows that the caller
    // kept the id it was given.
    return sd_bus_reply_method_return(m, "u", std::uint32_t{7});
  }
  static int close(sd_bus_message* m, void* data, sd_bus_error*) {
    std::uint32_t id = 0;
    sd_bus_message_read(m, "u", &id);
    static_cast<FakeServer*>(data)->add("close " + std::to_string(id));
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", info, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END,
  };

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Turns the callback into a plain answer by blocking for up to 30 seconds. No answer in that time
// counts as a refusal.
bool authorised(LibnotifyNotifications& n) {
  std::mutex lock;
  std::condition_variable done;
  std::optional<bool> answer;
  n.requestAuthorization([&](bool granted) {
    std::lock_guard guard(lock);
    answer = granted;
    done.notify_all();
  });
  // Taken only after the request is made, so a callback that runs inside requestAuthorization can
  // lock without a deadlock; the predicate then finds the answer already there.
  std::unique_lock guard(lock);
  done.wait_for(guard, 30s, [&] { return answer.has_value(); });
  return answer.value_or(false);
}

}  // namespace

// One test: the session bus of a process is chosen once, at its first use.
TEST(LibnotifyTest, AlertsNeedANotificationServer) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Built while the bus has no notification server, and asked again once there is one: the first
  // refusal must not stick.
  LibnotifyNotifications notifications;
  EXPECT_FALSE(authorised(notifications));

  FakeServer server(bus.address());
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(authorised(notifications));
  LocalNotification n{"location_always", "Your glasses want your location", "Allow Always", {{"ask_location", "true"}}};
  notifications.add(n);
  ASSERT_TRUE(server.waitForCalls(1));
  n.body = "Allow Always, please";
  notifications.add(n);  // the same identifier replaces the one shown
  ASSERT_TRUE(server.waitForCalls(2));
  // "elsewhere" was never shown and must cause no call, so the third call is the one close, after
  // two notifies.
  notifications.removeDelivered({"elsewhere", "location_always"});
  ASSERT_TRUE(server.waitForCalls(3));
  EXPECT_EQ(server.calls(),
            (std::vector<std::string>{"notify 0 Your glasses want your location | Allow Always",
                                      "notify 7 Your glasses want your location | Allow Always, please", "close 7"}));
}
