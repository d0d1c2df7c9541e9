#include "Assistant/Models/ModelSession.h"

#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Transfer/HttpUrl.h"
#include "Platform/Transfer/TransferRecord.h"
#include "Platform/Transfer/TransferSession.h"

namespace tavro {

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

struct SharedSession {
  std::shared_ptr<ModelSession> session;
  std::optional<TransferConfiguration> configuration;
};

SharedSession& sharedSlot() {
  static SharedSession s;
  return s;
}

}  // namespace

TransferConfiguration ModelSession::standardConfiguration() {
  TransferConfiguration c;
  c.identifier = identifier;
  c.discretionary = false;
  c.allowsCellularAccess = true;
  c.requestTimeout = std::chrono::seconds(60);
  c.resourceTimeout = std::chrono::seconds(604800);
  c.sendsLaunchEvents = true;
  return c;
}

std::shared_ptr<ModelSession> ModelSession::sharedPtr() {
  std::lock_guard lock(sharedMutex());
  SharedSession& slot = sharedSlot();
  if (!slot.session) {
    slot.session = std::shared_ptr<ModelSession>(
        new ModelSession(slot.configuration ? *slot.configuration : standardConfiguration()));
    slot.session->open();
  }
  return slot.session;
}

ModelSession& ModelSession::shared() {
  return *sharedPtr();
}

void ModelSession::resetSharedForTesting(std::optional<TransferConfiguration> configuration) {
  std::shared_ptr<ModelSession> old;
  {
    std::lock_guard lock(sharedMutex());
    old = std::move(sharedSlot().session);
    sharedSlot().configuration = std::move(configuration);
  }
  if (old) old->endForTesting();
}

void ModelSession::endForTesting() {
  std::unique_ptr<TransferSession> session;
  std::map<std::string, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(lock_);
    session = std::move(session_);
    waiters.swap(waiters_);
    tasks_.clear();
  }
  tasksEnded_.notify_all();
  session.reset();  // its transfers stay recorded, as at the end of a process; the store is free
  for (auto& [key, waiter] : waiters) wake(*waiter, Outcome{});
}

ModelSession::ModelSession(TransferConfiguration configuration) : configuration_(std::move(configuration)) {}

ModelSession::~ModelSession() {
  session_.reset();
  delegateQueue_.reset();
}

void ModelSession::open() {
  delegateQueue_ = std::make_unique<DispatchQueue>(DELEGATE_QUEUE);
  session_ = std::make_unique<TransferSession>(configuration_, *this, *delegateQueue_);
  std::weak_ptr<ModelSession> weak = weak_from_this();
  session_->getTasks([weak](std::vector<std::shared_ptr<DownloadTask>> listed) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->lock_);
      for (const auto& task : listed) {
        auto j = job(*task);
        const TaskState state = task->state();
        if (!j || (state != TaskState::running && state != TaskState::suspended)) continue;
        self->tasks_[j->key()] = task;
        // A follower of a task that never runs would wait for ever.
        if (state == TaskState::suspended) task->resume();
      }
    }
    if (!listed.empty()) {
      LinkLog::note(TAG, "re-attached " + std::to_string(listed.size()) + " transfer(s) from before");
    }
    self->signalAdopted();
  });
}

void ModelSession::signalAdopted() {
  {
    std::lock_guard lock(adoptMutex_);
    ++adopted_;
  }
  adoptCv_.notify_all();
}

void ModelSession::waitAdopted() {
  std::unique_lock lock(adoptMutex_);
  Clock& clock = Clock::shared();
  // The gate's signal is handed on at once, so every later call passes.
  clock.waitUntil(lock, adoptCv_, clock.now() + ADOPTION_WAIT, [this] { return adopted_ > 0; });
}

void ModelSession::wake(Waiter& waiter, Outcome outcome) {
  {
    std::lock_guard lock(waiter.mutex);
    waiter.outcome = std::move(outcome);
    waiter.signalled = true;
  }
  waiter.cv.notify_all();
}

std::int64_t ModelSession::download(const Job& job, const std::string& base,
                                    std::function<void(std::int64_t)> progress) {
  const auto self = shared_from_this();  // a reset of the shared session waits for this call
  waitAdopted();
  bool resumeAllowed = true;
  const std::string key = job.key();
  // The transfer writes into the part file, so its folder must be there (a failure shows when
  // the transfer opens the file).
  std::error_code folderError;
  std::filesystem::create_directories(job.partURL().parent_path(), folderError);
  for (;;) {
    auto waiter = std::make_shared<Waiter>();
    waiter->progress = progress;
    std::unique_lock lock(lock_);
    if (auto orphan = orphans_.extract(key)) {
      lock.unlock();
      if (orphan.mapped().kind == Outcome::Kind::ok) return orphan.mapped().size;
      continue;
    }
    if (auto earlier = waiters_.extract(key)) {
      // Two calls for one key: the earlier one must not wait for ever.
      wake(*earlier.mapped(), Outcome{});
    }
    if (!session_) throw ModelFetch::Failure::cancelled();  // ended by a test's reset
    waiters_[key] = waiter;
    if (tasks_.contains(key)) {
      lock.unlock();
      LinkLog::note(TAG, "following a transfer already in flight: " + job.asset + " @" + std::to_string(job.skip));
    } else {
      const std::string url = base + job.asset;
      if (!PhoneModels::isSafeAsset(job.asset) || !HttpUrl::isHttp(base) || !HttpUrl::isHttp(url)) {
        waiters_.erase(key);
        throw ModelFetch::Failure::http(0, job.asset);
      }
      Job described = job;
      // The body goes straight into the part file, where the commit would write it: a 206 from
      // the asked byte at at + skip, with no more than the range asked for; a 200 (the whole
      // part) at at, with no more than the part's size. Without either bound only the free
      // space the fetch checked limits it.
      const BodyTarget target{job.partURL(),
                              job.skip,
                              job.at + job.skip,
                              job.rangeEnd >= 0 ? job.rangeEnd - job.skip + 1 : -1,
                              job.at,
                              job.size > 0 ? job.size : -1};
      std::shared_ptr<DownloadTask> task;
      if (resumeAllowed) {
        if (auto data = loadResume(key)) {
          task = session_->downloadTask(*data, target);
          waiter->fromResume = true;
          described.resumed = true;
        }
      }
      if (!task) {
        HttpRequest request{url, {}};
        if (job.ranged) {
          request.headers.emplace_back(
              "Range", ModelFetch::rangeHeader(
                           job.skip, job.rangeEnd < 0 ? std::nullopt : std::optional<std::int64_t>(job.rangeEnd)));
          // The rest of the piece only if it is still the version whose first bytes are there;
          // else the server sends it whole (a 200), which goes at the piece's offset. A task
          // made from resume data brings its own If-Range.
          if (job.skip > 0) {
            if (auto validator = loadValidator(job)) request.headers.emplace_back("If-Range", *validator);
          }
        }
        task = session_->downloadTask(std::move(request), target);
      }
      task->setTaskDescription(describe(described));
      tasks_[key] = task;
      lock.unlock();
      task->resume();
    }

    std::optional<Outcome> outcome;
    {
      std::unique_lock wait(waiter->mutex);
      waiter->cv.wait(wait, [&] { return waiter->signalled; });
      outcome = std::move(waiter->outcome);
    }
    if (outcome && outcome->kind == Outcome::Kind::ok) {
      removeResume(key);
      return outcome->size;
    }
    if (outcome && outcome->kind == Outcome::Kind::failed) {
      if (waiter->fromResume) {
        LinkLog::warn(TAG, "resume of " + job.asset + " failed (" + outcome->text + ") — fresh request");
        removeResume(key);
        resumeAllowed = false;
        continue;
      }
      std::rethrow_exception(outcome->error);
    }
    throw ModelFetch::Failure::cancelled();
  }
}

void ModelSession::settle(const std::string& dest) {
  waitAdopted();
  std::unique_lock lock(lock_);
  tasksEnded_.wait(lock, [&] {
    for (const auto& [key, task] : tasks_) {
      auto j = job(*task);
      if (j && j->dest == dest) return false;
    }
    return true;
  });
}

void ModelSession::pauseAll() {
  std::map<std::string, std::shared_ptr<DownloadTask>> copy;
  {
    std::lock_guard lock(lock_);
    copy = tasks_;
  }
  for (const auto& [name, task] : copy) {
    task->cancelByProducingResumeData([key = name](std::optional<Bytes> data) {
      if (data) saveResume(key, *data);
    });
  }
}

void ModelSession::didWriteData(DownloadTask& task, std::int64_t, std::int64_t totalBytesWritten, std::int64_t) {
  auto j = job(task);
  if (!j) return;
  noteVersion(*j, task);
  std::function<void(std::int64_t)> progress;
  {
    std::lock_guard lock(lock_);
    auto it = waiters_.find(j->key());
    if (it == waiters_.end() || !it->second->progress) return;
    progress = it->second->progress;
  }
  auto response = task.response();
  int status = response ? response->status : 206;
  if (j->resumed) status = j->ranged ? 206 : 200;
  const std::int64_t base = status == 200 ? j->at : j->at + j->skip;
  progress(base + totalBytesWritten);
}

void ModelSession::didFinishDownloadingTo(DownloadTask& task, const std::filesystem::path& location) {
  std::error_code ec;
  auto j = job(task);
  if (!j) {
    std::filesystem::remove(location, ec);
    return;
  }
  Outcome outcome;
  if (auto placed = task.placement()) {
    // The body is in the part file already; the location is the part file itself.
    noteVersion(*j, task);
    try {
      outcome.size = ModelFetch::commitInPlace(j->partURL(), placed->offset, placed->bytes);
      outcome.kind = Outcome::Kind::ok;
    } catch (const std::exception& e) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = std::current_exception();
      outcome.text = e.what();
    }
    std::lock_guard lock(lock_);
    finished_[task.taskIdentifier()] = std::move(outcome);
    return;
  }
  auto response = task.response();
  int status = response ? response->status : 0;
  std::optional<std::string> contentRange;
  if (response) contentRange = response->header("Content-Range");
  if (response && !contentRange) contentRange = response->header("content-range");
  std::optional<std::int64_t> start = ModelFetch::contentRangeStart(contentRange);
  if (j->resumed && status >= 200 && status <= 299) {
    status = j->ranged ? 206 : 200;
    start.reset();
  }
  try {
    std::optional<std::int64_t> whole;
    if (status == 416 && contentRange) {
      // Nothing from skip on: when the part is as long as the server says, the file is complete.
      auto range = TransferRecords::parseContentRange(*contentRange);
      whole = ModelFetch::completeAlready(j->partURL(), j->at, range ? range->total : std::nullopt);
    }
    outcome.size = whole ? *whole : ModelFetch::commit(location, j->partURL(), j->at, j->skip, status, start, j->asset);
    outcome.kind = Outcome::Kind::ok;
  } catch (const std::exception& e) {
    outcome.kind = Outcome::Kind::failed;
    outcome.error = std::current_exception();
    outcome.text = e.what();
  }
  std::filesystem::remove(location, ec);
  std::lock_guard lock(lock_);
  finished_[task.taskIdentifier()] = std::move(outcome);
}

void ModelSession::didCompleteWithError(DownloadTask& task, const std::optional<TransferError>& error) {
  auto j = job(task);
  if (!j) return;
  const std::string key = j->key();
  std::unique_lock lock(lock_);
  std::optional<Outcome> outcome;
  if (auto done = finished_.extract(task.taskIdentifier())) outcome = std::move(done.mapped());
  versioned_.erase(task.taskIdentifier());
  if (error) {
    if (error->resumeData()) saveResume(key, *error->resumeData());
    Outcome o;
    auto target = task.target();
    auto response = task.response();
    if (error->domain() == TransferError::URL_DOMAIN && error->code() == TransferErrorCode::cancelled) {
      o.kind = Outcome::Kind::cancelled;
    } else if (error->code() == TransferErrorCode::dataLengthExceedsMaximum && target && response) {
      // Cut off one byte past its bound: the part would be at least that long, where the
      // manifest (a 200) or the range asked for (a 206) ends a byte earlier.
      const std::int64_t expected =
          response->status == 200 ? target->wholeLimit : target->rangeStart + target->rangeLimit;
      auto failure = ModelFetch::Failure::wrongSize(j->asset, expected + 1, expected);
      o.kind = Outcome::Kind::failed;
      o.error = std::make_exception_ptr(failure);
      o.text = failure.description();
    } else {
      o.kind = Outcome::Kind::failed;
      o.error = std::make_exception_ptr(*error);
      o.text = error->description();
    }
    outcome = std::move(o);
  }
  if (!outcome) {
    auto failure = ModelFetch::Failure::noProgress(j->asset);
    outcome = Outcome{Outcome::Kind::failed, 0, std::make_exception_ptr(failure), failure.description()};
  }
  if (auto it = tasks_.find(key); it != tasks_.end() && it->second.get() == &task) {
    tasks_.erase(it);
    tasksEnded_.notify_all();
  }
  if (auto waiter = waiters_.extract(key)) {
    lock.unlock();
    wake(*waiter.mapped(), std::move(*outcome));
    return;
  }
  const bool landed = outcome->kind == Outcome::Kind::ok;
  const std::int64_t size = outcome->size;
  orphans_[key] = std::move(*outcome);
  lock.unlock();
  if (landed) {
    LinkLog::note(TAG, j->dest + ": chunk landed while nobody waited (" + std::to_string(size >> 20) + " MB on disk)");
  }
}

void ModelSession::urlSessionDidFinishEvents() {
  std::weak_ptr<ModelSession> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(BACKGROUND_COMPLETION_DELAY, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto completion = std::move(self->backgroundCompletion);
    self->backgroundCompletion = nullptr;
    if (completion) completion();
  });
}

}  // namespace tavro
