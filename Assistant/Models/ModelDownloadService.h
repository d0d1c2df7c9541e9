#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// Turns requests for model downloads into a queue of jobs kept in the user defaults and works
// through it on one worker thread ("tavro-model-download") inside a background task. Owns the
// progress snapshot the models card shows and posts `progressNotification` (on the main queue)
// whenever it publishes one.
//
// Launch: the app calls `launch()` once on the main thread while it finishes launching: it wakes
// the download session (re-attaching the last process's transfers), then, on a global queue,
// runs the clean-up (`PhoneModels::gc`) and only then resumes the saved queue.
class ModelDownloadService {
 public:
  ModelDownloadService() = delete;

  static constexpr const char* TAG = "TavroModelDL";
  static constexpr const char* progressNotification = "com.kestrova.tavro.MODELS_PROGRESS";
  static constexpr const char* queueKey = "tavro_model_download_queue";
  static constexpr const char* WORKER = "tavro-model-download";

  struct Job {
    std::optional<std::string> group;  // none or empty: a missing-file fetch
    std::string label;                 // empty: the default label
    bool all = false;                  // a missing-file fetch of every file, not only the required
    bool operator==(const Job&) const = default;
  };

  struct Snapshot {
    bool running = false;
    std::string label;
    std::string file;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string message;
    bool ok = true;

    // Whole percent (0 to 100), or -1 when the total is not known.
    int percent() const;
    Snapshot withRunning(bool value) const;
    bool operator==(const Snapshot&) const = default;
  };

  static void launch();
  // The system's background events of a transfer session; true when they are the model
  // session's. Nothing raises them on Linux (the app is never relaunched for transfers).
  static bool handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);
  static void start(const std::optional<std::string>& group, bool all, const std::optional<std::string>& label);
  // Stops downloading and empties the queue; the part file stays for the next attempt.
  static void cancel();
  static Snapshot progress();
  static bool busy();
  static bool notificationsBlocked() { return false; }
  static std::vector<Job> loadQueue();

  // Tests: back to the first state (waits for a worker to end first).
  static void resetForTesting();

 private:
  friend struct ModelDownloadServiceProbe;  // tests reach the publication rules

  static void enqueue(const Job& job);
  static void saveQueue(const std::vector<Job>& jobs);
  static std::string label(const Job& job);
  static void publish(bool force);
  static void set(const Snapshot& snapshot, bool force);
  static void drain();
};

}  // namespace tavro
