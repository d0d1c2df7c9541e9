#include "Platform/Notify/NotifyCenter.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  NotifyCenter::Handler handler;
  std::mutex calling;  // held while the handler runs
  std::atomic<bool> gone{false};
};

// The process's watcher: one inotify descriptor, one watch per folder, one delivery thread.
class Watcher {
 public:
  static Watcher& shared() {
    static Watcher* w = new Watcher();  // lives for the process: observers may go during exit
    return *w;
  }

  std::uint64_t add(const fs::path& folder, const std::string& name, NotifyCenter::Handler handler) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    int wd = -1;
    if (auto it = watchOf_.find(folder); it != watchOf_.end()) {
      wd = it->second;
    } else if (fd_ >= 0) {
      wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
      if (wd >= 0) watchOf_[folder] = wd;
    }
    std::uint64_t id = nextId_++;
    entries_[id] = {wd, entry};
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      entry = it->second.entry;
      entries_.erase(it);
    }
    entry->gone = true;
    // On the delivery thread no call of another observer can be running, and a call of this
    // one is the caller itself: waiting would deadlock.
    if (std::this_thread::get_id() != deliveryThread_.load()) {
      std::lock_guard wait(entry->calling);
    }
  }

 private:
  Watcher() {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::thread([this] {
      deliveryThread_ = std::this_thread::get_id();
      pthread_setname_np(pthread_self(), "notify-center");
      run();
    }).detach();
  }

  void run() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, -1) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::vector<std::pair<int, std::string>> heard;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (ev->mask & IN_IGNORED) forget(ev->wd);  // the folder went away: a new one needs a new watch
        if (ev->len > 0) heard.emplace_back(ev->wd, std::string(ev->name));
        at += sizeof(inotify_event) + ev->len;
      }
      for (const auto& [wd, name] : heard) deliver(wd, name);
    }
  }

  void forget(int wd) {
    std::lock_guard lock(mutex_);
    for (auto it = watchOf_.begin(); it != watchOf_.end();) {
      it = it->second == wd ? watchOf_.erase(it) : std::next(it);
    }
  }

  void deliver(int wd, const std::string& name) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [_, e] : entries_) {
        if (e.wd == wd && e.entry->name == name) targets.push_back(e.entry);
      }
    }
    for (const auto& entry : targets) {
      std::lock_guard call(entry->calling);
      if (!entry->gone) entry->handler();
    }
  }

  struct Registered {
    int wd;
    std::shared_ptr<Entry> entry;
  };

  std::mutex mutex_;
  int fd_ = -1;
  std::map<fs::path, int> watchOf_;
  std::map<std::uint64_t, Registered> entries_;
  std::uint64_t nextId_ = 1;
  std::atomic<std::thread::id> deliveryThread_{};
};

}  // namespace

NotifyCenter::Observer::Observer(const fs::path& folder, const std::string& name, Handler handler)
    : id_(Watcher::shared().add(folder, name, std::move(handler))) {}

NotifyCenter::Observer::~Observer() {
  Watcher::shared().remove(id_);
}

void NotifyCenter::post(const fs::path& folder, const std::string& name) {
  // The contents only have to change; a counter of this process's posts keeps them distinct.
  static std::atomic<std::uint64_t> serial{0};
  std::string body = std::to_string(::getpid()) + " " + std::to_string(++serial) + "\n";
  writeFileAtomically(folder / name, Bytes(body.begin(), body.end()), 0600);
}

}  // namespace tavro
