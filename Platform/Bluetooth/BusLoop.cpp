/*
 * Runs an sd-bus connection and its sd-event loop on a thread of their own. Other threads queue
 * tasks under a lock and wake the loop through an eventfd; the loop then runs them in order, and
 * sync also waits for its task. Handlers for replies, matches and fallbacks live on the heap and
 * are freed with their sd-bus slot. Stopping queues a last task that closes the bus and ends the
 * loop, then joins the thread. IoWatch hooks a descriptor into the same loop, and SeqSocket owns a
 * socket descriptor.
 */
#include "Platform/Bluetooth/BusLoop.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

void BusSlotRelease::operator()(sd_bus_slot* slot) const {
  sd_bus_slot_unref(slot);
}

void BusMessageRelease::operator()(sd_bus_message* m) const {
  sd_bus_message_unref(m);
}

// Takes a reference of its own, so the message can outlive the callback that received it.
BusMessage keepMessage(sd_bus_message* m) {
  return BusMessage(sd_bus_message_ref(m));
}

namespace {

// Takes either sign, since sd-bus returns errors as negative errno values.
std::string errnoText(const char* what, int r) {
  return std::string(what) + ": " + std::strerror(r < 0 ? -r : r);
}

// Handlers live in the slot's user data and go with the slot.
template <class H>
void freeWithSlot(sd_bus_slot* slot) {
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<H*>(p); });
}

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<BusLoop::ReplyHandler*>(userdata);
  (*handler)(m);
  return 1;
}

int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The handler's result goes back to sd-bus: 0 lets other handlers see the message, a positive
  // value ends the search.
  return (*static_cast<BusLoop::MessageHandler*>(userdata))(m);
}

}  // namespace

// On failure the half-built loop is destroyed on return; its destructor copes because no thread
// has been started yet.
std::unique_ptr<BusLoop> BusLoop::open(const std::string& threadName, const std::string& address, std::string* why) {
  std::unique_ptr<BusLoop> loop(new BusLoop());
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&loop->bus_);
  } else {
    r = sd_bus_new(&loop->bus_);
    if (r >= 0) r = sd_bus_set_address(loop->bus_, address.c_str());
    // An address of our own may lead to a message bus, so the connection must introduce itself as
    // a bus client.
    if (r >= 0) r = sd_bus_set_bus_client(loop->bus_, 1);
    // Without this, replies could not carry the sockets that AcquireNotify and AcquireWrite
    // return.
    if (r >= 0) r = sd_bus_negotiate_fds(loop->bus_, 1);
    if (r >= 0) r = sd_bus_start(loop->bus_);
  }
  if (r < 0) {
    if (why) *why = errnoText("cannot reach the bus", r);
    return nullptr;
  }
  r = sd_event_new(&loop->events_);
  if (r >= 0) r = sd_bus_attach_event(loop->bus_, loop->events_, 0);
  if (r >= 0) {
    loop->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r = loop->wakeFd_ < 0 ? -errno : 0;
  }
  if (r >= 0) {
    r = sd_event_add_io(
        loop->events_, &loop->wake_, loop->wakeFd_, EPOLLIN,
        [](sd_event_source*, int fd, std::uint32_t, void* self) {
          std::uint64_t n = 0;
          // The first read sets the counter to zero and the next one fails, which ends the loop.
          // Emptying it before drain means a task posted meanwhile wakes the loop again.
          while (::read(fd, &n, sizeof n) > 0) {
          }
          static_cast<BusLoop*>(self)->drain();
          return 0;
        },
        loop.get());
  }
  if (r < 0) {
    if (why) *why = errnoText("cannot start the bus loop", r);
    return nullptr;
  }
  BusLoop* raw = loop.get();
  // Started last, when everything the thread uses is in place.
  loop->thread_ = startNamedThread(threadName, [raw] { raw->run(); });
  return loop;
}

BusLoop::~BusLoop() {
  // The thread must have ended before the objects it uses are released below.
  stop();
  sd_event_source_disable_unref(wake_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  sd_bus_flush_close_unref(bus_);
  sd_event_unref(events_);
}

void BusLoop::run() {
  sd_event_loop(events_);
}

void BusLoop::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard guard(lock_);
      if (tasks_.empty()) return;
      // Taken out under the lock but run without it, so a task can post further tasks.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void BusLoop::post(Task task) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// Must not be called from the loop's own thread, which would wait for a task only it can run.
// After stop the task is skipped and the call returns at once. Capturing by reference works
// because this frame waits until the task is done.
void BusLoop::sync(const Task& task) {
  std::promise<void> done;
  auto finished = done.get_future();
  bool posted = false;
  {
    std::lock_guard guard(lock_);
    if (!stopped_) {
      tasks_.push_back([&] {
        task();
        done.set_value();
      });
      posted = true;
    }
  }
  if (!posted) return;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  finished.wait();
}

void BusLoop::stop(const Task& last) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    if (!stopped_) {
      tasks_.push_back([this, last] {
        if (last) last();
        sd_bus_flush(bus_);
        // Slots still held elsewhere lose their connection here and drop their handlers.
        sd_bus_close(bus_);
        sd_event_exit(events_, 0);
      });
      // Set under the same lock that queued the closing task, so nothing can line up behind it.
      stopped_ = true;
    }
  }
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  std::lock_guard guard(lock_);
  tasks_.clear();
}

BusMessage BusLoop::newCall(const char* destination, const char* path, const char* interface,
                            const char* member) const {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member) < 0) return nullptr;
  // Keeps a call from making the bus start a service that isn't running.
  sd_bus_message_set_auto_start(m, 0);
  return BusMessage(m);
}

void BusLoop::call(BusMessage call, ReplyHandler done, std::uint64_t timeoutUsec) {
  if (!call) return;
  auto* handler = new ReplyHandler(std::move(done));
  sd_bus_slot* slot = nullptr;
  // If the call can't be sent, the handler is deleted without having run.
  if (sd_bus_call_async(bus_, &slot, call.get(), onReply, handler, timeoutUsec) < 0) {
    delete handler;
    return;
  }
  freeWithSlot<ReplyHandler>(slot);
  // A floating slot belongs to the bus, so dropping our reference doesn't cancel the call.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

void BusLoop::send(BusMessage call) {
  if (!call) return;
  sd_bus_message_set_expect_reply(call.get(), 0);
  sd_bus_send(bus_, call.get(), nullptr);
}

BusSlot BusLoop::addMatch(const std::string& rule, MessageHandler handler) {
  auto* h = new MessageHandler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), onMessage, nullptr, h) < 0) {
    delete h;
    return nullptr;
  }
  freeWithSlot<MessageHandler>(slot);
  // The match lasts as long as the caller holds the slot; a null result means it was not set up.
  return BusSlot(slot);
}

BusSlot BusLoop::addFallback(const char* prefix, MessageHandler handler) {
  auto* h = new MessageHandler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_fallback(bus_, &slot, prefix, onMessage, h) < 0) {
    delete h;
    return nullptr;
  }
  freeWithSlot<MessageHandler>(slot);
  return BusSlot(slot);
}

// Dispatches what is waiting on the bus, so handlers run inside this call and may change the
// caller's state. Zero or an error ends the loop.
void BusLoop::processPending() {
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

// ---- IoWatch

IoWatch::IoWatch(sd_event* loop, int fd, std::uint32_t events, Handler handler)
    : handler_(std::make_unique<std::shared_ptr<Handler>>(std::make_shared<Handler>(std::move(handler)))) {
  // sd-event keeps the address of the heap box, which stays the same when the IoWatch is moved.
  int r = sd_event_add_io(
      loop, &source_, fd, events,
      [](sd_event_source*, int, std::uint32_t revents, void* box) {
        // The handler may reset or destroy its own watch, so this copy keeps it alive until it
        // returns.
        std::shared_ptr<Handler> keep = *static_cast<std::shared_ptr<Handler>*>(box);
        (*keep)(revents);
        return 0;
      },
      handler_.get());
  if (r < 0) source_ = nullptr;
}

IoWatch::~IoWatch() {
  reset();
}

IoWatch::IoWatch(IoWatch&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), handler_(std::move(other.handler_)) {}

IoWatch& IoWatch::operator=(IoWatch&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
    handler_ = std::move(other.handler_);
  }
  return *this;
}

void IoWatch::setEvents(std::uint32_t events) {
  if (source_) sd_event_source_set_io_events(source_, events);
}

void IoWatch::reset() {
  // The source goes before the box its callback reads from. Calling this again does no harm, as
  // both are null by then.
  source_ = sd_event_source_disable_unref(source_);
  handler_.reset();
}

// ---- SeqSocket

SeqSocket::~SeqSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Ends traffic both ways but keeps the descriptor open until the last owner goes, so its number
// can't be reused under another holder.
void SeqSocket::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tavro
