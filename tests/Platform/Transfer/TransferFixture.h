#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Transfer/TransferSession.h"

namespace tavro::test {

// Records what a session tells its delegate, in order, and what each landed body held.
class Recorder final : public TransferDelegate {
 public:
  struct Event {
    std::string kind;  // "write", "finish", "complete", "events"
    std::uint64_t task = 0;
    std::int64_t total = 0;              // write: totalBytesWritten
    Bytes body;                          // finish: the landed file's bytes
    std::optional<TransferError> error;  // complete
  };

  void didWriteData(DownloadTask& task, std::int64_t, std::int64_t total, std::int64_t) override {
    add(Event{"write", task.taskIdentifier(), total, {}, {}});
  }
  void didFinishDownloadingTo(DownloadTask& task, const std::filesystem::path& location) override {
    add(Event{"finish", task.taskIdentifier(), 0, readWholeFile(location, 1u << 30).value_or(Bytes{}), {}});
  }
  void didCompleteWithError(DownloadTask& task, const std::optional<TransferError>& error) override {
    add(Event{"complete", task.taskIdentifier(), 0, {}, error});
  }
  void urlSessionDidFinishEvents() override { add(Event{"events", 0, 0, {}, {}}); }

  // Waits until the task has completed; returns its completion.
  Event completion(std::uint64_t task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    bool done = cv_.wait_for(lock, timeout, [&] { return findLocked("complete", task) != nullptr; });
    EXPECT_TRUE(done) << "task " << task << " did not complete";
    const Event* e = findLocked("complete", task);
    return e ? *e : Event{};
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The kinds of one task's events with consecutive writes shown once.
  std::vector<std::string> kinds(std::uint64_t task) {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      if (e.task != task) continue;
      if (e.kind == "write" && !out.empty() && out.back() == "write") continue;
      out.push_back(e.kind);
    }
    return out;
  }
  std::optional<Event> find(const std::string& kind, std::uint64_t task) {
    std::lock_guard lock(mutex_);
    const Event* e = findLocked(kind, task);
    return e ? std::optional<Event>(*e) : std::nullopt;
  }
  std::int64_t lastTotal(std::uint64_t task) {
    std::int64_t last = -1;
    for (const Event& e : events()) {
      if (e.task == task && e.kind == "write") last = e.total;
    }
    return last;
  }
  bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      lock.unlock();
      bool r = ready();
      lock.lock();
      return r;
    });
  }

 private:
  void add(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  const Event* findLocked(const std::string& kind, std::uint64_t task) const {
    for (const Event& e : events_) {
      if (e.kind == kind && e.task == task) return &e;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A session over a store in a temporary folder. Its request time-out outlasts any deliberate
// stall on a loaded machine; the time-out test makes its own short one.
struct TransferFixture : ::testing::Test {
  TempFolder folder{"ulvotavro-transfer"};
  LoopbackHttpServer server;
  Recorder recorder;
  DispatchQueue queue{"test-transfer-delegate"};

  TransferConfiguration configuration(std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) const {
    TransferConfiguration c;
    c.identifier = "test.transfers";
    c.storeFolder = folder.path() / "store";
    c.requestTimeout = requestTimeout;
    return c;
  }
  std::unique_ptr<TransferSession> open(std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) {
    return std::make_unique<TransferSession>(configuration(requestTimeout), recorder, queue);
  }
  std::string url(const std::string& path) const { return server.base() + path; }
  // Blocks until the session's delegate queue has run everything posted before.
  void settle() {
    queue.sync([] {});
  }
};

inline std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// `n` bytes that differ from their neighbours, and bytes `from` to `to` (exclusive) of some.
inline Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return b;
}
inline Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace tavro::test
