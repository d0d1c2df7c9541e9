/*
 * Runs one detached thread over an epoll set and calls the callback stored for each watch that
 * becomes ready. `add` registers a descriptor without a callback, `arm` stores one and asks for a
 * single event, and `run` takes it out and calls it. The map of watches is shared under one mutex.
 * An owner calls `remove` before closing its descriptor.
 */
#include "Platform/Network/SocketPoller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

struct SocketPoller::Impl {
  int epoll = -1;
  std::mutex mutex;  // held while a callback runs, so `remove` waits for one in progress
  std::map<Id, std::pair<int, std::function<void()>>> watches;
  // Ids are not reused, while descriptor numbers are: a late event for a removed watch finds no
  // entry instead of a newer socket's.
  Id next = 1;
};

SocketPoller& SocketPoller::shared() {
  static SocketPoller* poller = new SocketPoller();  // lives for the process, like its thread
  return *poller;
}

SocketPoller::SocketPoller() : impl_(new Impl) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  startNamedThread("net-poll", [this] { run(); }).detach();
}

SocketPoller::Id SocketPoller::add(int fd) {
  std::lock_guard lock(impl_->mutex);
  Id id = impl_->next++;
  impl_->watches[id] = {fd, nullptr};
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // registered disarmed
  ev.data.u64 = id;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void SocketPoller::arm(Id id, std::function<void()> readable) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->watches.find(id);
  if (it == impl_->watches.end()) return;
  it->second.second = std::move(readable);
  epoll_event ev{};
  // Changing the registration checks readiness again, so data that arrived before this call still
  // triggers the callback.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, it->second.first, &ev);
}

void SocketPoller::armOn(Id id, DispatchQueue& queue, std::function<void()> task) {
  DispatchQueue* q = &queue;
  // Only the queue's address is kept, so the queue must outlive the armed watch.
  arm(id, [q, task = std::move(task)] { q->async(task); });
}

void SocketPoller::remove(Id id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->watches.find(id);
  if (it == impl_->watches.end()) return;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
  impl_->watches.erase(it);
}

void SocketPoller::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(impl_->epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // The mutex is not recursive: a callback that called `add`, `arm` or `remove` directly would
      // deadlock.
      std::lock_guard lock(impl_->mutex);
      auto it = impl_->watches.find(events[i].data.u64);
      // Errors and hang-ups are reported even for a watch that is not armed; with no callback they
      // are skipped here.
      if (it == impl_->watches.end() || !it->second.second) continue;
      auto readable = std::move(it->second.second);
      it->second.second = nullptr;
      readable();
    }
  }
}

}  // namespace tavro
