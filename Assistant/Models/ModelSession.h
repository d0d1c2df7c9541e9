#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Base/Bytes.h"
#include "Platform/Transfer/TransferDelegate.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

class DispatchQueue;
class DownloadTask;
class TransferSession;

// The one background download session through which every model chunk is fetched. To its
// callers one ranged chunk transfer is a blocking call; the transfer itself belongs to the
// background session, whose tasks outlive the process: a later process re-attaches them by the
// job kept in each task's description and follows them instead of asking again. Resume data of
// interrupted transfers is kept in "ai_resume" beside the models folder and tried once before a
// fresh request.
class ModelSession final : public TransferDelegate, public std::enable_shared_from_this<ModelSession> {
 public:
  static constexpr const char* identifier = "com.kestrova.ulvo.tavro.models";
  static constexpr const char* TAG = "ModelSession";
  static constexpr const char* DELEGATE_QUEUE = "tavro-model-session";
  static constexpr std::chrono::seconds ADOPTION_WAIT{10};
  static constexpr std::chrono::milliseconds BACKGROUND_COMPLETION_DELAY{1500};

  // One ranged chunk transfer of a model file.
  struct Job {
    std::string dest;            // relative to the models folder
    std::string asset;           // appended to the base address as it is
    std::int64_t at = 0;         // the segment's offset in the destination file
    std::int64_t skip = 0;       // the segment's bytes already in the part file
    std::int64_t rangeEnd = -1;  // last byte asked for; -1: to the end
    bool ranged = false;         // a Range header is sent
    bool resumed = false;        // restarted from resume data (set by the session only)
    // The part's size in the manifest, 0 or less when it gives none: the most a 200 may carry.
    // Not part of the key or of the description (the transfer keeps its bounds itself).
    std::int64_t size = 0;

    // dest|asset|at|skip: names the transfer in the session and its resume file.
    std::string key() const;
    // The destination's part file in the models folder.
    std::filesystem::path partURL() const;
    bool operator==(const Job&) const = default;
  };

  static ModelSession& shared();
  static std::shared_ptr<ModelSession> sharedPtr();
  // The background configuration: the identifier, a 60 s request and a 7-day resource time-out.
  static TransferConfiguration standardConfiguration();
  // Tests: ends the shared session (as the end of the process would) and makes the next one with
  // `configuration`, or with the standard one.
  static void resetSharedForTesting(std::optional<TransferConfiguration> configuration = std::nullopt);

  ~ModelSession() override;

  // Makes sure the shared session, its background session and the re-attachment exist.
  void wake() {}

  // Runs or follows the transfer of one job and blocks until it has ended; returns the part
  // file's size after the chunk. `progress` gets the position in the destination file, on the
  // delegate queue. Throws ModelFetch::Failure or TransferError. Never on the delegate queue.
  std::int64_t download(const Job& job, const std::string& base, std::function<void(std::int64_t)> progress);

  // Cancels every transfer, keeping each one's resume data; every blocked download throws
  // cancelled.
  void pauseAll();

  // Waits until no transfer of this session writes into the destination's part file. Bodies go
  // straight into the part file, so a transfer that an earlier process left, which the session
  // continues at once, makes it grow until it ends; the fetch reads the part file's size after
  // this. Passes the adoption gate first.
  void settle(const std::string& dest);

  // The system's handler for this session's background events; main thread only.
  std::function<void()> backgroundCompletion;

  // ---- The job record and the resume-data store ----

  // The job as compact JSON, or "" when it cannot be encoded.
  static std::string describe(const Job& job);
  // The job a description holds: all seven keys with their types, and a destination that is safe.
  static std::optional<Job> job(const std::optional<std::string>& description);
  static std::optional<Job> job(const DownloadTask& task);
  // "ai_resume" beside the models folder, made on each use.
  static std::filesystem::path resumeDir();
  static std::string resumeName(const std::string& key);
  // Letters and numbers of any script, "." and "-" stay; every other character becomes "_".
  static std::string sanitize(const std::string& text);
  static void saveResume(const std::string& key, const Bytes& data);
  static std::optional<Bytes> loadResume(const std::string& key);
  static void removeResume(const std::string& key);
  // Deletes every resume file of the destination (its validators too).
  static void dropResume(const std::string& dest);
  // The version of a piece that its part file holds: the strong ETag, else the Last-Modified, of
  // the answer that brought the piece's first byte; kept in the resume folder as
  // "<dest>__<asset>__<at>.validator" (sanitised as resume names are) and sent as If-Range with
  // every later chunk of the piece, so that a changed file is sent whole again (a 200) instead of
  // being joined to the old bytes. None when the server gave neither.
  static std::optional<std::string> loadValidator(const Job& job);

  // ---- Transfer delegate (the delegate queue) ----
  void didWriteData(DownloadTask& task, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(DownloadTask& task, const std::filesystem::path& location) override;
  void didCompleteWithError(DownloadTask& task, const std::optional<TransferError>& error) override;
  void urlSessionDidFinishEvents() override;

 private:
  struct Outcome {
    enum class Kind { ok, failed, cancelled } kind = Kind::cancelled;
    std::int64_t size = 0;
    std::exception_ptr error;
    std::string text;
  };
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    std::optional<Outcome> outcome;
    std::function<void(std::int64_t)> progress;
    bool fromResume = false;
  };

  explicit ModelSession(TransferConfiguration configuration);
  void open();
  // Ends the background session as the end of the process would and wakes every waiting call.
  void endForTesting();
  void waitAdopted();
  void signalAdopted();
  static void wake(Waiter& waiter, Outcome outcome);
  // Keeps the validator of the task's answer when its body starts at the piece's first byte;
  // once per task.
  void noteVersion(const Job& job, const DownloadTask& task);

  const TransferConfiguration configuration_;

  std::mutex lock_;  // waiters_, tasks_, orphans_, finished_
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, std::shared_ptr<DownloadTask>> tasks_;
  std::condition_variable tasksEnded_;  // an entry left tasks_
  std::map<std::string, Outcome> orphans_;
  std::map<std::uint64_t, Outcome> finished_;
  std::set<std::uint64_t> versioned_;  // tasks whose validator was looked at

  std::mutex adoptMutex_;
  std::condition_variable adoptCv_;
  int adopted_ = 0;

  // Declared last: the session stops, then the queue, before the maps go.
  std::unique_ptr<DispatchQueue> delegateQueue_;
  std::unique_ptr<TransferSession> session_;
};

}  // namespace tavro
