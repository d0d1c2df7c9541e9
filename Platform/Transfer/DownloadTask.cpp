/*
 * Keeps one download's state behind its own mutex and passes every action on to the engine by task
 * id. The getters copy under the lock what the engine's thread updates; starting and cancelling
 * only queue a command and return. The engine is held weakly, so these calls do nothing once it is
 * gone.
 */
#include "Platform/Transfer/DownloadTask.h"

#include "Platform/Transfer/TransferEngine.h"

namespace tavro {

DownloadTask::DownloadTask(std::uint64_t id, HttpRequest request, std::weak_ptr<TransferEngine> engine)
    : id_(id), request_(std::move(request)), engine_(std::move(engine)) {
  transfer_.request = request_;
}

std::optional<std::string> DownloadTask::taskDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void DownloadTask::setTaskDescription(std::optional<std::string> description) {
  {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
  }
  // Called with the mutex released: getTasks takes the engine's mutex and then the task's, so
  // holding them in the opposite order here could deadlock.
  if (auto engine = engine_.lock()) engine->descriptionChanged(id_);
}

TaskState DownloadTask::state() const {
  std::lock_guard lock(mutex_);
  return taskState_;
}

std::optional<HttpResponse> DownloadTask::response() const {
  std::lock_guard lock(mutex_);
  return transfer_.response;
}

std::int64_t DownloadTask::countOfBytesExpectedToReceive() const {
  std::lock_guard lock(mutex_);
  return transfer_.expected;
}

std::optional<BodyTarget> DownloadTask::target() const {
  std::lock_guard lock(mutex_);
  return transfer_.target;
}

std::optional<DownloadTask::Placement> DownloadTask::placement() const {
  std::lock_guard lock(mutex_);
  if (!transfer_.target || !transfer_.placedAt) return std::nullopt;
  return Placement{*transfer_.placedAt, held_.load()};
}

void DownloadTask::resume() {
  if (auto engine = engine_.lock()) engine->start(id_);
}

void DownloadTask::cancel() {
  if (auto engine = engine_.lock()) engine->cancel(id_, false, nullptr);
}

void DownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completion) {
  if (auto engine = engine_.lock()) engine->cancel(id_, true, std::move(completion));
}

}  // namespace tavro
