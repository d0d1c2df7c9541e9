/*
 * Runs a session's downloads on one thread of its own around a libcurl multi handle. Calls from
 * other threads become commands that post queues and run carries out; begin sets up a request,
 * finish judges how it ended, and land or fail records the outcome in the store before queueing it
 * as an event. Events reach the delegate through deliver, one at a time, and a task is forgotten
 * after its last one. While the thread runs, active_ is its own, whereas tasks_, commands_ and
 * stop_ are shared under mutex_.
 */
#include "Platform/Transfer/TransferEngine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Transfer/HttpUrl.h"
#include "Platform/Transfer/TransferRequest.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Follows links, unlike sizeOfUnlinked. A missing file gives -1, which keeps it apart from an
// empty one.
std::int64_t sizeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// The size of a regular file that is not a link, -1 for anything else.
std::int64_t sizeOfUnlinked(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// Bytes of a task's body held so far: in its target file after where the body started, else in
// its held body in the store.
std::int64_t heldIn(const TransferState& st, const fs::path& body) {
  // With the body placed at offset 100 and a target file of 350 bytes, 250 are held. A missing
  // file or one shorter than the offset gives a negative difference, which counts as 0.
  if (st.target && st.placedAt) return std::max<std::int64_t>(0, sizeOfUnlinked(st.target->file) - *st.placedAt);
  return std::max<std::int64_t>(0, sizeOf(body));
}

bool isSuccess(const std::optional<HttpResponse>& r) {
  return r && (r->status == 200 || r->status == 206);
}

}  // namespace

TransferEngine::TransferEngine(TransferConfiguration configuration, TransferDelegate& delegate,
                               DispatchQueue& delegateQueue)
    : config_(std::move(configuration)),
      delegate_(delegate),
      delegateQueue_(delegateQueue),
      store_(config_.storeFolder) {
  TransferRequest::ensureCurl();
}

TransferEngine::~TransferEngine() {
  close();
}

// The engine must already be owned by a shared_ptr, because deliver calls shared_from_this.
// Reattaching comes before the thread starts, so the start commands it posts wait in the queue
// until run picks them up.
void TransferEngine::open() {
  multi_ = curl_multi_init();
  if (store_.lock()) reattach();  // else another process holds the store: tasks fail when started
  thread_ = startNamedThread("tavro-transfer", [this] { run(); });
}

void TransferEngine::reattach() {
  std::set<std::string> owned;
  std::vector<std::shared_ptr<DownloadTask>> unfinished;
  for (TaskRecord& record : store_.load()) {
    auto task = std::make_shared<DownloadTask>(record.id, record.state.request, weak_from_this());
    task->description_ = record.description;
    task->transfer_ = record.state;
    task->taskState_ = TaskState::running;
    task->ownsBody_ = true;
    // Such a task is already in the running state, so this flag is what lets execute begin it.
    task->reattached_ = record.phase == TaskRecord::Phase::running;
    const fs::path body = store_.bodyPath(record.id);
    task->held_ = heldIn(record.state, body);
    const bool placed = record.state.target && record.state.placedAt;
    if (record.phase != TaskRecord::Phase::failed) owned.insert(TransferRecords::bodyName(record.id));
    {
      std::lock_guard lock(mutex_);
      tasks_[record.id] = task;
    }
    // A placed body lies in the owner's file, so the store is not asked for it. A body in the
    // store must still exist, because its path is what the delegate is given.
    if (record.phase == TaskRecord::Phase::running) {
      unfinished.push_back(task);
    } else if (record.phase == TaskRecord::Phase::landed && (placed || sizeOf(body) >= 0)) {
      deliverLanded(task);
    } else if (record.phase == TaskRecord::Phase::landed) {
      // Delivered once already, up to the move of the body, before the process ended.
      deliverFailed(task, TransferError(TransferErrorCode::unknown, "the landed body is gone"));
    } else {
      deliverFailed(task, *record.error);
    }
  }
  store_.sweepBodies(owned, config_.resourceTimeout);
  // Queued behind the endings found in the store and before the unfinished tasks are started, so
  // news of their further progress comes after it.
  deliver([](TransferDelegate& d) { d.urlSessionDidFinishEvents(); });
  for (const auto& task : unfinished) post(Command{Command::Kind::start, task->id_, false, nullptr});
}

// Must not be called from inside an event: deliverMutex_ is held there, and the lock below would
// wait for that same event.
void TransferEngine::close() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so the destructor may follow an explicit close.
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  if (thread_.joinable()) thread_.join();
  void* multi = nullptr;
  {
    // Nobody posts once stop_ is set, so nothing else touches the handle now.
    std::lock_guard lock(mutex_);
    multi = std::exchange(multi_, nullptr);
  }
  if (multi) {
    // libcurl wants the easy handles taken out of the multi handle before the latter is cleaned
    // up.
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(static_cast<CURLM*>(multi), transfer->easy);
    active_.clear();
    curl_multi_cleanup(static_cast<CURLM*>(multi));
  }
  std::lock_guard lock(deliverMutex_);  // waits for an event that is being delivered
  // Events that run later find this set and are dropped, so the delegate need not outlive close.
  closed_ = true;
  // Events still queued may keep this object alive; the store must be free for the next session now.
  store_.unlock();
}

// The new task has no record in the store until begin saves one, and a description set before then
// goes into that first record.
std::shared_ptr<DownloadTask> TransferEngine::makeTask(HttpRequest request, std::optional<BodyTarget> target) {
  std::lock_guard lock(mutex_);
  // Without the store nothing is kept, so identifiers of this process alone will do.
  const std::uint64_t id = store_.locked() ? store_.nextTaskId() : ++unstoredIds_;
  auto task = std::make_shared<DownloadTask>(id, std::move(request), weak_from_this());
  task->transfer_.target = std::move(target);
  tasks_[id] = task;
  return task;
}

// Resume data that cannot be used still yields a task. It ends with its error once it is started,
// so the caller hears of it through the delegate like any other failure.
std::shared_ptr<DownloadTask> TransferEngine::makeTask(const Bytes& resumeData, std::optional<BodyTarget> target) {
  auto resume = TransferRecords::decodeResume(resumeData);
  auto task = makeTask(resume ? resume->state.request : HttpRequest{}, target);
  std::lock_guard lock(task->mutex_);
  if (resume && resume->state.target == target) {
    task->transfer_ = resume->state;
    task->resumeFrom_ = std::move(resume);
  } else {
    // The target is always the caller's: resume data never names a file to write into.
    task->unusable_ = TransferError(TransferErrorCode::cannotResume,
                                    resume ? "the resume data is for another file" : "the resume data cannot be used");
  }
  return task;
}

// The list is built when the event runs on the delegate queue, not at the time of the call. After
// close the completion is not called.
void TransferEngine::getTasks(std::function<void(std::vector<std::shared_ptr<DownloadTask>>)> completion) {
  auto self = shared_from_this();
  deliver([self, completion = std::move(completion)](TransferDelegate&) {
    std::vector<std::shared_ptr<DownloadTask>> out;
    {
      std::lock_guard lock(self->mutex_);
      for (const auto& [id, task] : self->tasks_) {
        if (task->state() != TaskState::completed) out.push_back(task);
      }
    }
    completion(std::move(out));
  });
}

void TransferEngine::start(std::uint64_t id) {
  post(Command{Command::Kind::start, id, false, nullptr});
}

void TransferEngine::cancel(std::uint64_t id, bool produceResumeData,
                            std::function<void(std::optional<Bytes>)> completion) {
  post(Command{Command::Kind::cancel, id, produceResumeData, std::move(completion)});
}

void TransferEngine::descriptionChanged(std::uint64_t id) {
  post(Command{Command::Kind::save, id, false, nullptr});
}

void TransferEngine::post(Command command) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  commands_.push_back(std::move(command));
  // The wakeup stays under the lock so that close cannot clean up the handle between the check and
  // the call. It cuts short the poll in run.
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::shared_ptr<DownloadTask> TransferEngine::taskFor(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

void TransferEngine::run() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(mutex_);
    multi = static_cast<CURLM*>(multi_);
  }
  for (;;) {
    std::deque<Command> commands;
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      // Swapped out so that the commands run without mutex_, which execute takes again through
      // taskFor.
      commands.swap(commands_);
    }
    for (Command& c : commands) execute(c);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      std::unique_ptr<TransferRequest> transfer = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      finish(*transfer, msg->data.result);
    }
    // What this pass brought is in the files before the loop waits again.
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second->pending.empty() || it->second->writePending()) {
        ++it;
        continue;
      }
      // The write failed, so the request leaves libcurl and ends as a write error without waiting
      // for the rest of its body.
      std::unique_ptr<TransferRequest> transfer = std::move(it->second);
      it = active_.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      finish(*transfer, CURLE_WRITE_ERROR);
    }
    // Sleeps for at most a second when no socket stirs; post and close wake it sooner.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void TransferEngine::execute(Command& command) {
  switch (command.kind) {
    case Command::Kind::start: {
      auto task = taskFor(command.id);
      // Starting a task twice does nothing: it has to be suspended, or marked by reattach, and
      // begin ends both conditions.
      if (task && (task->state() == TaskState::suspended || task->reattached_)) begin(task);
      break;
    }
    case Command::Kind::cancel: cancelNow(command); break;
    case Command::Kind::save: {
      auto task = taskFor(command.id);
      // A suspended task has no record to update; begin will write its description along with the
      // rest.
      if (task && task->state() == TaskState::running) saveRecord(*task, TaskRecord::Phase::running);
      break;
    }
  }
}

// Decides where the body goes on: after the bytes named by resume data, after those a reattached
// task holds, or from nothing. Every check that fails ends the task through fail, before a request
// is handed to libcurl.
void TransferEngine::begin(const std::shared_ptr<DownloadTask>& task) {
  const bool reattached = task->reattached_;
  task->reattached_ = false;
  {
    std::lock_guard lock(task->mutex_);
    if (task->taskState_ == TaskState::suspended) task->taskState_ = TaskState::running;
  }
  if (!store_.locked()) {
    fail(task, TransferError(TransferErrorCode::cannotCreateFile,
                             "the transfer store " + config_.storeFolder.string() + " is held by another process"));
    return;
  }
  if (task->unusable_) {
    fail(task, *task->unusable_);
    return;
  }
  const fs::path body = store_.bodyPath(task->id_);
  auto transfer = std::make_unique<TransferRequest>();
  transfer->task = task;
  transfer->flushForTesting = config_.flushForTesting;
  TransferState st;
  {
    std::lock_guard lock(task->mutex_);
    st = task->transfer_;
  }
  std::int64_t held = 0;
  // Set when the body goes on in its target file: where it started there.
  std::optional<std::int64_t> placedAt;
  if (task->resumeFrom_) {
    const ResumeState resume = *task->resumeFrom_;
    task->resumeFrom_.reset();
    if (resume.state.placedAt) {
      // The held bytes are in the target file, after where the body started.
      if (sizeOfUnlinked(st.target->file) < *resume.state.placedAt + resume.held) {
        fail(task, TransferError(TransferErrorCode::cannotResume, "the held bytes of the resume data are gone"));
        return;
      }
      placedAt = resume.state.placedAt;
    } else {
      // Take over the held body of the task that produced the resume data.
      const fs::path from = store_.bodyPath(resume.body);
      // A file shorter than the resume data says is refused, and a longer one is cut back: of 300
      // bytes with 250 held, the last 50 go and are requested again. The rename puts the file
      // under this task's own name, where landing and failing look for it.
      std::int64_t size = sizeOf(from);
      if (size < resume.held || (from != body && ::rename(from.c_str(), body.c_str()) != 0) ||
          ::truncate(body.c_str(), resume.held) != 0) {
        fail(task, TransferError(TransferErrorCode::cannotResume, "the held bytes of the resume data are gone"));
        return;
      }
    }
    // Set ahead of the checks below, so that fail removes the body just taken over if one of them
    // goes wrong.
    task->ownsBody_ = true;
    held = resume.held;
    transfer->continuation = true;
  } else if (reattached) {
    if (st.target && st.placedAt) {
      if (sizeOfUnlinked(st.target->file) < *st.placedAt) {
        fail(task, TransferError(TransferErrorCode::cannotResume,
                                 "the file the download went into is shorter than where it started"));
        return;
      }
      placedAt = st.placedAt;
    }
    held = heldIn(st, body);
    // Without a recorded response there is nothing to match the rest against. The download then
    // starts over, and its held bytes are dropped below.
    transfer->continuation = st.response.has_value();
  }
  if (transfer->continuation) {
    // The validator goes into If-Range, which makes the server send the rest only if the content
    // is unchanged. Without it, bytes of two different contents could be joined.
    if (!isSuccess(st.response) || st.validator.empty()) {
      fail(task, TransferError(TransferErrorCode::cannotResume,
                               "the transfer cannot be continued: its first response had no validator"));
      return;
    }
    // originEnd is the offset of the last byte, inclusive. With originStart 0 and originEnd 999,
    // 1000 held bytes are complete, while 999 still leave one to fetch.
    if (st.originEnd && st.originStart + held > *st.originEnd) {
      task->held_ = held;
      land(task);  // every byte had arrived before the last process ended
      return;
    }
  } else {
    held = 0;
    placedAt.reset();
  }
  task->held_ = held;

  if (placedAt) {
    // placedAt survives only in a continuation, whose response was found above to be 200 or 206. A
    // 200 carries the whole body and a 206 a range, hence the two limits.
    const std::int64_t bound = st.response->status == 200 ? st.target->wholeLimit : st.target->rangeLimit;
    if (!transfer->openTarget(st.target->file, *placedAt, held, bound, false)) {
      fail(task, TransferError(TransferErrorCode::cannotCreateFile,
                               "could not open the download's file: " + transfer->abortDetail));
      return;
    }
  } else {
    // A fresh download empties the file. A continuation keeps it, and the seek both moves to the
    // end for appending and proves that exactly the held bytes are there.
    transfer->fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (transfer->continuation ? 0 : O_TRUNC), 0600);
    if (transfer->fd < 0 || (transfer->continuation && ::lseek(transfer->fd, 0, SEEK_END) != held)) {
      fail(task, TransferError(TransferErrorCode::cannotCreateFile,
                               "could not open the download's file: " + std::string(std::strerror(errno))));
      return;
    }
  }
  task->ownsBody_ = true;
  if (config_.placedForTesting) {
    transfer->placedForTesting = [hook = config_.placedForTesting, id = task->id_](std::int64_t offset) {
      hook(id, offset);
    };
  }

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : st.request.headers) {
    const std::string name = lower(h.first);
    // A continuation sends its own range headers, so those of the original request would
    // contradict them. For a fresh download they stay.
    if (transfer->continuation && (name == "range" || name == "if-range")) continue;
    headers.push_back(h);
  }
  if (transfer->continuation) {
    // With originStart 500, 250 bytes held and originEnd 999, this asks for "bytes=750-999"; with
    // no known end it asks for "bytes=750-".
    transfer->continueFrom = st.originStart + held;
    headers.emplace_back("Range", "bytes=" + std::to_string(transfer->continueFrom) + "-" +
                                      (st.originEnd ? std::to_string(*st.originEnd) : std::string()));
    headers.emplace_back("If-Range", st.validator);
  }
  transfer->configure(st.request.url, headers, config_);
  // The record is kept up to date with the first response; bytes arriving are reported in one
  // event at a time, later ones joining the one on its way.
  transfer->responseTaken = [this, task] { saveRecord(*task, TaskRecord::Phase::running); };
  auto unreported = std::make_shared<std::atomic<std::int64_t>>(0);
  transfer->bytesWritten = [this, task, unreported](std::int64_t n) {
    // If 100, 50 and 30 bytes arrive before the event runs, the first finds 0 and queues it, and
    // the others only add. The event takes all 180 and resets the count, so the next arrival
    // queues a new one.
    if (unreported->fetch_add(n) != 0) return;
    deliver([task, unreported](TransferDelegate& d) {
      std::int64_t bytes = unreported->exchange(0);
      if (bytes > 0) d.didWriteData(*task, bytes, task->held_.load(), task->countOfBytesExpectedToReceive());
    });
  };
  // Saved before the request starts, so a process that ends before any response still leaves a
  // task for reattach to take up.
  saveRecord(*task, TaskRecord::Phase::running);
  CURL* easy = transfer->easy;
  curl_multi_add_handle(static_cast<CURLM*>(multi_), easy);
  active_[easy] = std::move(transfer);
}

// Narrows the result step by step: the remaining bytes are written, the response is accepted, the
// end is flushed and the file is closed. A failed step turns success into a write error, and only
// what is still CURLE_OK at the end lands.
void TransferEngine::finish(TransferRequest& t, int curlCode) {
  auto code = static_cast<CURLcode>(curlCode);
  // The bytes that arrived before the end count, however the request ended.
  if (!t.writePending() && t.abort == TransferRequest::Abort::writeFailed) code = CURLE_WRITE_ERROR;
  if (code == CURLE_OK && !t.finalSeen && !t.acceptFinal()) code = CURLE_WRITE_ERROR;
  // A response whose body the target does not take lands with an empty held body.
  if (code == CURLE_WRITE_ERROR && t.abort == TransferRequest::Abort::declined) code = CURLE_OK;
  if (code == CURLE_OK && !t.endFlushes()) code = CURLE_WRITE_ERROR;
  if (code == CURLE_OK) {
    // The request gives up the descriptor before the close, since its number may be reused
    // afterwards. The result is checked because a delayed write error can first show up here.
    int fd = t.fd;
    t.fd = -1;
    if (::close(fd) != 0) {
      t.abort = TransferRequest::Abort::writeFailed;
      t.abortDetail = std::strerror(errno);
      code = CURLE_WRITE_ERROR;
    }
  }
  if (code == CURLE_OK) {
    land(t.task);
    return;
  }
  const TransferRequest::Failure f = t.failure(code);
  std::optional<Bytes> resume = f.resumable ? resumeDataFor(*t.task) : std::nullopt;
  fail(t.task, TransferError(f.code, f.description, std::move(resume)));
}

// Asks for the same successful response and validator that begin demands of a continuation, so
// data that would be refused there is not handed out.
std::optional<Bytes> TransferEngine::resumeDataFor(const DownloadTask& task) const {
  if (!task.ownsBody_) return std::nullopt;
  ResumeState resume;
  {
    std::lock_guard lock(task.mutex_);
    if (!isSuccess(task.transfer_.response) || task.transfer_.validator.empty()) return std::nullopt;
    resume.state = task.transfer_;
  }
  resume.held = task.held_.load();
  resume.body = TransferRecords::bodyName(task.id_);
  return TransferRecords::encodeResume(resume);
}

// Copies the state under the task's mutex and writes it after releasing it, so getters do not wait
// for the disk. Without the lock on the store the records belong to another process and are left
// alone.
void TransferEngine::saveRecord(const DownloadTask& task, TaskRecord::Phase phase,
                                const std::optional<TransferError>& error) {
  if (!store_.locked()) return;
  TaskRecord record;
  record.id = task.id_;
  record.phase = phase;
  record.error = error;
  {
    std::lock_guard lock(task.mutex_);
    record.description = task.description_;
    record.state = task.transfer_;
  }
  store_.save(record);
}

void TransferEngine::land(const std::shared_ptr<DownloadTask>& task) {
  // Recorded before the event is queued: if the process ends in between, the next one finds the
  // landed body and delivers it.
  saveRecord(*task, TaskRecord::Phase::landed);
  if (config_.afterLandingForTesting) config_.afterLandingForTesting(task->id_);
  deliverLanded(task);
}

void TransferEngine::fail(const std::shared_ptr<DownloadTask>& task, TransferError error) {
  // Resume data names the held body, so the file is kept when the error carries some. A target
  // file is not touched in either case.
  if (!error.resumeData() && task->ownsBody_) {
    std::error_code ec;
    fs::remove(store_.bodyPath(task->id_), ec);
  }
  saveRecord(*task, TaskRecord::Phase::failed, error);
  deliverFailed(task, error);
}

void TransferEngine::cancelNow(Command& command) {
  auto task = taskFor(command.id);
  auto completion = std::move(command.completion);
  TaskState state = task ? task->state() : TaskState::completed;
  if (!task || state == TaskState::completed || state == TaskState::canceling) {
    // A task that is unknown, ended or already being cancelled has no resume data to give, but the
    // caller still gets an answer.
    if (completion) deliver([completion](TransferDelegate&) { completion(std::nullopt); });
    return;
  }
  // active_ is keyed by easy handle, so the task has to be searched for. A suspended task is not
  // found and just goes on to its cancelled end.
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->second->task == task) {
      curl_multi_remove_handle(static_cast<CURLM*>(multi_), it->second->easy);
      active_.erase(it);
      break;
    }
  }
  {
    std::lock_guard lock(task->mutex_);
    task->taskState_ = TaskState::canceling;
  }
  // Made after the request has left libcurl, so no further bytes arrive while the held count is
  // read.
  std::optional<Bytes> resume = command.produceResumeData ? resumeDataFor(*task) : std::nullopt;
  if (!resume && task->ownsBody_) {
    std::error_code ec;
    fs::remove(store_.bodyPath(task->id_), ec);
  }
  // Removed at once rather than after the event, so the next process does not take up a cancelled
  // task again.
  if (store_.locked()) store_.remove(task->id_);
  auto self = shared_from_this();
  deliver([self, task, resume, completion](TransferDelegate& d) {
    if (completion) completion(resume);
    {
      // Marked before the delegate is told, so the callback sees a completed task. The lock ends
      // with this block because the task's getters take the same mutex.
      std::lock_guard lock(task->mutex_);
      task->taskState_ = TaskState::completed;
    }
    d.didCompleteWithError(*task, TransferError::cancelledError(resume));
    self->forget(task->id_);
  });
}

// The captured pointer keeps the engine alive until the event has run. closed_ is read under the
// mutex that close takes to set it, so no event starts once close has returned.
void TransferEngine::deliver(std::function<void(TransferDelegate&)> event) {
  auto self = shared_from_this();
  delegateQueue_.async([self, event = std::move(event)] {
    std::lock_guard lock(self->deliverMutex_);
    if (!self->closed_) event(self->delegate_);
  });
}

void TransferEngine::deliverLanded(const std::shared_ptr<DownloadTask>& task) {
  auto self = shared_from_this();
  const fs::path body = store_.bodyPath(task->id_);
  std::optional<fs::path> placedIn;
  {
    std::lock_guard lock(task->mutex_);
    if (task->transfer_.target && task->transfer_.placedAt) placedIn = task->transfer_.target->file;
  }
  deliver([self, task, body, placedIn](TransferDelegate& d) {
    d.didFinishDownloadingTo(*task, placedIn ? *placedIn : body);
    std::error_code ec;
    // The delegate has usually moved the file by now; the error code keeps its absence from
    // throwing.
    fs::remove(body, ec);  // the target file stays: it is the owner's
    {
      std::lock_guard lock(task->mutex_);
      task->taskState_ = TaskState::completed;
    }
    d.didCompleteWithError(*task, std::nullopt);
    self->forget(task->id_);
  });
}

// The event holds its own copies of the task pointer and the error, since the caller's may be gone
// when it runs.
void TransferEngine::deliverFailed(const std::shared_ptr<DownloadTask>& task, const TransferError& error) {
  auto self = shared_from_this();
  deliver([self, task, error](TransferDelegate& d) {
    {
      std::lock_guard lock(task->mutex_);
      task->taskState_ = TaskState::completed;
    }
    d.didCompleteWithError(*task, error);
    self->forget(task->id_);
  });
}

// Runs within the last event, after the delegate has returned. The record of a landed or failed
// task stays until now, so if the process ends earlier, the next one reports that ending again.
void TransferEngine::forget(std::uint64_t id) {
  if (store_.locked()) store_.remove(id);
  std::lock_guard lock(mutex_);
  tasks_.erase(id);
}

}  // namespace tavro
