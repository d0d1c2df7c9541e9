/*
 * Runs requested model downloads one after another on a background worker and reports their
 * progress. start() and the resuming paths lead to enqueue(), which appends to the queue, saves it
 * and starts drain() on a thread unless one is already draining. drain() fetches the front job
 * through PhoneModels, removes it, saves the rest and goes on until the queue is empty or the
 * cancel flag is set. Snapshots are kept in the shared ServiceState and announced by publish();
 * progress() reads them under its lock.
 */
#include "Assistant/Models/ModelDownloadService.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"

namespace tavro {

using Json = nlohmann::json;

namespace {

constexpr auto PUBLISH_INTERVAL = std::chrono::milliseconds(100);

struct ServiceState {
  std::mutex lock;
  ModelDownloadService::Snapshot state;
  std::vector<ModelDownloadService::Job> queue;
  bool draining = false;
  std::optional<Instant> lastPublish;  // none: the distant past
  int workers = 0;                     // worker threads not yet ended, for tests that wait for them
};

ServiceState& service() {
  static ServiceState* s = new ServiceState();  // lives for the process, like the worker
  return *s;
}

std::optional<std::vector<ModelDownloadService::Job>> decodeQueue(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<ModelDownloadService::Job> jobs;
  for (const Json& o : array) {
    // One malformed entry discards the whole list, which loadQueue() then reads as empty. A
    // missing or null group is valid and stays none.
    if (!o.is_object()) return std::nullopt;
    auto label = o.find("label");
    auto all = o.find("all");
    if (label == o.end() || !label->is_string() || all == o.end() || !all->is_boolean()) return std::nullopt;
    ModelDownloadService::Job job;
    job.label = label->get<std::string>();
    job.all = all->get<bool>();
    if (auto group = o.find("group"); group != o.end() && !group->is_null()) {
      if (!group->is_string()) return std::nullopt;
      job.group = group->get<std::string>();
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

ModelDownloadService::Snapshot runningSnapshot(const std::string& label) {
  return ModelDownloadService::Snapshot{true, label, "", 0, 0, "", true};
}

}  // namespace

int ModelDownloadService::Snapshot::percent() const {
  if (total <= 0) return -1;
  // Integer division rounds down, so 999 of 1000 gives 99, and the clamp keeps 1100 of 1000 at
  // 100.
  const std::int64_t p = done * 100 / total;
  return static_cast<int>(std::clamp<std::int64_t>(p, 0, 100));
}

ModelDownloadService::Snapshot ModelDownloadService::Snapshot::withRunning(bool value) const {
  Snapshot copy = *this;
  copy.running = value;
  return copy;
}

std::string ModelDownloadService::label(const Job& job) {
  return job.label.empty() ? S::t("ai_models") : job.label;
}

std::vector<ModelDownloadService::Job> ModelDownloadService::loadQueue() {
  auto value = UserDefaults::standard().value(queueKey);
  if (!value) return {};
  // Kept as the JSON text of the list (a data value); a list stored as JSON itself reads too.
  Json list = *value;
  if (value->is_string()) {
    list = Json::parse(value->get<std::string>(), nullptr, false);
    if (list.is_discarded()) return {};
  }
  return decodeQueue(list).value_or(std::vector<Job>{});
}

void ModelDownloadService::saveQueue(const std::vector<Job>& jobs) {
  Json list = Json::array();
  for (const Job& job : jobs) {
    Json o = {{"label", job.label}, {"all", job.all}};
    if (job.group) o["group"] = *job.group;
    list.push_back(std::move(o));
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const Json::exception&) {
    return;  // a label that is not UTF-8: the saved queue stays as it was
  }
  UserDefaults::standard().set(queueKey, text);
}

void ModelDownloadService::publish(bool force) {
  ServiceState& s = service();
  {
    std::lock_guard lock(s.lock);
    const Instant now = Clock::shared().now();
    // Unforced posts that come too soon are dropped, not delayed: after a post at 0 ms, one at 60
    // ms is dropped and one at 100 ms goes out. set() has stored the snapshot by then, so
    // progress() is current either way.
    if (!force && s.lastPublish && now - *s.lastPublish < PUBLISH_INTERVAL) return;
    s.lastPublish = now;
  }
  // Posted with the lock released, since a receiver that calls progress() takes the same
  // non-recursive mutex.
  NotificationCenter::shared().post(progressNotification);
}

void ModelDownloadService::set(const Snapshot& snapshot, bool force) {
  {
    std::lock_guard lock(service().lock);
    service().state = snapshot;
  }
  publish(force);
}

ModelDownloadService::Snapshot ModelDownloadService::progress() {
  std::lock_guard lock(service().lock);
  return service().state;
}

bool ModelDownloadService::busy() {
  return progress().running;
}

void ModelDownloadService::enqueue(const Job& job) {
  ServiceState& s = service();
  std::vector<Job> copy;
  bool wasRunning = false;
  {
    std::unique_lock lock(s.lock);
    for (const Job& queued : s.queue) {
      // Only the group is compared. drain() leaves the running job in the queue, so asking for it
      // again is turned away too.
      if (queued.group == job.group) {
        lock.unlock();
        LinkLog::note(TAG, "already queued: " + job.group.value_or("all"));
        return;
      }
    }
    s.queue.push_back(job);
    copy = s.queue;
    wasRunning = s.draining;
    s.draining = true;
    // The snapshot and the worker count change in the same locked step as draining, so busy() is
    // true and resetForTesting() waits even before the thread has begun.
    if (!wasRunning) {
      s.state = runningSnapshot(label(job));
      ++s.workers;
    }
  }
  saveQueue(copy);
  publish(true);
  if (!wasRunning) startNamedThread(WORKER, [] { drain(); }).detach();
}

void ModelDownloadService::start(const std::optional<std::string>& group, bool all,
                                 const std::optional<std::string>& label) {
  // The flag of an earlier cancel() would end drain()'s loop at once, so it is cleared before the
  // job is queued.
  PhoneModels::setCancelled(false);
  enqueue(Job{group, label.value_or(""), all});
}

void ModelDownloadService::cancel() {
  {
    std::lock_guard lock(service().lock);
    service().queue.clear();
  }
  saveQueue({});
  // Raised before the transfers are paused, so that when the fetch returns, drain() reports a
  // pause and not a failed download.
  PhoneModels::setCancelled(true);
  ModelSession::shared().pauseAll();
  LinkLog::note(TAG, "cancelled by the wearer — the part file is kept for the next attempt");
}

void ModelDownloadService::launch() {
  ModelSession::shared().wake();
  DispatchQueue::global([] {
    PhoneModels::gc();
    const std::vector<Job> saved = loadQueue();
    if (saved.empty()) return;
    LinkLog::note(TAG, "resuming " + std::to_string(saved.size()) + " queued download(s) from before");
    for (const Job& job : saved) enqueue(job);
  });
}

bool ModelDownloadService::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                               std::function<void()> completion) {
  if (identifier != ModelSession::identifier) return false;
  ModelSession& session = ModelSession::shared();
  session.backgroundCompletion = std::move(completion);
  session.wake();
  {
    std::lock_guard lock(service().lock);
    // A worker is already going through the queue; only without one is the saved queue taken up
    // again.
    if (service().draining) return true;
  }
  for (const Job& job : loadQueue()) enqueue(job);
  return true;
}

void ModelDownloadService::drain() {
  ServiceState& s = service();
  setCurrentThreadName(WORKER);
  // The id is shared with the expiry handler, which resets it, so the closing step at the end does
  // not end the task a second time. The sync() below waits for the main queue, so the main thread
  // must not block on this worker.
  auto task = std::make_shared<Application::BackgroundTaskId>(Application::invalidTask);
  DispatchQueue::main().sync([task] {
    *task = Application::shared().beginBackgroundTask(WORKER, [task] {
      Application::shared().endBackgroundTask(*task);
      *task = Application::invalidTask;
    });
  });
  std::unique_lock lock(s.lock);
  // The lock is held at each test and released for the fetch, so enqueue() and progress() do not
  // wait for a download. When the queue runs empty, draining is cleared under that same hold: a
  // new job is either seen here or starts a new worker.
  while (!s.queue.empty() && !PhoneModels::cancelled()) {
    // Copied and left at the front until it is done, so the saved queue still names it if the
    // process ends during the fetch.
    const Job job = s.queue.front();
    lock.unlock();
    const std::string name = label(job);
    set(runningSnapshot(name), true);
    bool ok = false;
    PhoneModels::ProgressBlock receiver(
        [name](const std::string& file, std::int64_t done, std::int64_t total) {
          if (PhoneModels::cancelled()) return;
          set(Snapshot{true, name, file, done, total, "", true}, false);
        },
        [&ok](bool result, const std::string&) { ok = result; });
    // fetchGroup() returns its result, while the outcome of fetchMissing() is taken from the
    // receiver's second callback; without that call ok stays false.
    if (job.group && !job.group->empty()) {
      ok = PhoneModels::fetchGroup(*job.group, &receiver);
    } else {
      PhoneModels::fetchMissing(job.all, &receiver);
    }
    std::string text = ok ? S::t("label_installed", name) : S::t("could_not_download", name);
    if (PhoneModels::cancelled()) {
      text = S::t("label_paused", name);
      ok = false;
    }
    std::vector<Job> rest;
    lock.lock();
    // Searched for and not simply popped, because cancel() may have emptied the queue during the
    // fetch.
    if (auto it = std::find(s.queue.begin(), s.queue.end(), job); it != s.queue.end()) s.queue.erase(it);
    rest = s.queue;
    lock.unlock();
    saveQueue(rest);
    set(Snapshot{!rest.empty() && !PhoneModels::cancelled(), name, "", 0, 0, text, ok}, true);
    LinkLog::note(TAG, text);
    lock.lock();
  }
  s.queue.clear();
  s.draining = false;
  const Snapshot last = s.state.withRunning(false);
  lock.unlock();
  set(last, true);
  DispatchQueue::main().async([task] {
    if (*task != Application::invalidTask) Application::shared().endBackgroundTask(*task);
  });
  // The count drops last: draining is already false while the worker still publishes, and
  // resetForTesting() must not clear the state under it.
  std::lock_guard done(s.lock);
  --s.workers;
}

void ModelDownloadService::resetForTesting() {
  ServiceState& s = service();
  // A worker may still need the main queue (this thread in tests) to end.
  DispatchQueue::runMainUntil(
      [&] {
        std::lock_guard lock(s.lock);
        return s.workers == 0;
      },
      std::chrono::seconds(60));
  std::lock_guard lock(s.lock);
  s.state = Snapshot{};
  s.queue.clear();
  s.draining = false;
  s.lastPublish.reset();
}

}  // namespace tavro
