#pragma once

// One thread that owns a D-Bus connection and polls it together with other descriptors (the
// sockets BlueZ hands out), on an sd-event loop. sd-bus objects are not thread-safe, so
// everything that touches the connection runs on this thread; other threads post work to it.
// Shared by the BlueZ central manager and the stand-in BlueZ.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;
typedef struct sd_event sd_event;
typedef struct sd_event_source sd_event_source;

namespace tavro {

// A slot of the connection (a match, an object, a pending call); unreferenced on destruction.
struct BusSlotRelease {
  void operator()(sd_bus_slot* slot) const;
};
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotRelease>;

struct BusMessageRelease {
  void operator()(sd_bus_message* m) const;
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageRelease>;
// Takes a reference of its own.
BusMessage keepMessage(sd_bus_message* m);

class BusLoop {
 public:
  using Task = std::function<void()>;
  // Called with the reply (a method return or an error) of an asynchronous call.
  using ReplyHandler = std::function<void(sd_bus_message* reply)>;
  using MessageHandler = std::function<int(sd_bus_message* m)>;

  // Connects to the bus at `address` (the system bus when empty; sd-bus takes
  // DBUS_SYSTEM_BUS_ADDRESS then) and starts the thread `threadName`. Null, with the reason in
  // `why`, when the bus cannot be reached.
  static std::unique_ptr<BusLoop> open(const std::string& threadName, const std::string& address, std::string* why);
  // Stops the loop if `stop` has not.
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Loop thread only.
  sd_bus* bus() const { return bus_; }
  sd_event* events() const { return events_; }

  // Runs `task` on the loop thread, in the order posted. Dropped once the loop has stopped.
  void post(Task task);
  // Runs `task` on the loop and waits for it. Not from the loop thread.
  void sync(const Task& task);
  // Runs `last` on the loop thread, sends what is still queued, closes the connection and waits
  // for the thread to end. Not from the loop thread.
  void stop(const Task& last = {});

  // ---- on the loop thread

  // A method call to `destination` that starts no service (a missing peer is an error, not an
  // activation).
  BusMessage newCall(const char* destination, const char* path, const char* interface, const char* member) const;
  // Sends `call`; `done` hears the reply, or the error sd-bus makes up for a time-out or a lost
  // connection. Dropped unheard when the connection closes first.
  void call(BusMessage call, ReplyHandler done, std::uint64_t timeoutUsec = 0);
  // Sends `call` and forgets the reply.
  void send(BusMessage call);
  // A match rule whose messages reach `handler` until the slot goes.
  BusSlot addMatch(const std::string& rule, MessageHandler handler);
  // A handler for method calls to `prefix` and every path below it.
  BusSlot addFallback(const char* prefix, MessageHandler handler);
  // Handles every message that has arrived by now, before going on (from outside the bus's own
  // handlers).
  void processPending();

 private:
  BusLoop() = default;
  void run();
  void drain();

  sd_bus* bus_ = nullptr;
  sd_event* events_ = nullptr;
  sd_event_source* wake_ = nullptr;
  int wakeFd_ = -1;
  std::mutex lock_;
  std::deque<Task> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

// Watches one descriptor on a loop's thread. Made, changed and destroyed on that thread only.
class IoWatch {
 public:
  using Handler = std::function<void(std::uint32_t events)>;

  IoWatch() = default;
  // `events` as epoll takes them; hang-ups and errors are always reported.
  IoWatch(sd_event* loop, int fd, std::uint32_t events, Handler handler);
  ~IoWatch();
  IoWatch(IoWatch&& other) noexcept;
  IoWatch& operator=(IoWatch&& other) noexcept;

  void setEvents(std::uint32_t events);
  explicit operator bool() const { return source_ != nullptr; }
  void reset();

 private:
  sd_event_source* source_ = nullptr;
  // Boxed, so that a handler that resets its own watch keeps running on a copy.
  std::unique_ptr<std::shared_ptr<Handler>> handler_;
};

// One end of a socket pair BlueZ hands out (or the stand-in keeps), closed when the last holder
// lets go.
class SeqSocket {
 public:
  explicit SeqSocket(int fd) : fd_(fd) {}
  ~SeqSocket();
  SeqSocket(const SeqSocket&) = delete;
  SeqSocket& operator=(const SeqSocket&) = delete;

  int fd() const { return fd_; }
  // Ends both directions now; the descriptor stays valid until the last holder lets go.
  void shutdown();

 private:
  int fd_;
};

}  // namespace tavro
