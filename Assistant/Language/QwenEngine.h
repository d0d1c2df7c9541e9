#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "Assistant/Language/LlamaCore.h"
#include "Assistant/Language/TokenCallback.h"

namespace tavro {

// The one entry to the on-device language model: picks a GGUF file that fits the memory left
// (or the one the models folder's MODEL file names), loads it where Accel says, lets a caller wait
// briefly for a load in progress, runs one answer at a time and streams it, stops it on request
// and frees the model. Callable from any thread; it has no thread of its own.
class QwenEngine final {
 public:
  static constexpr const char* TAG = "QwenEngine";
  static constexpr const char* SYSTEM_PROMPT =
      "You are Ulvo, a helpful and concise AI assistant embedded on smart glasses. Answer questions directly in "
      "under 20 words. If asked to translate, provide the direct translation.";
  static constexpr int READY_WAIT_MS = 6000;
  static constexpr std::int64_t MEMORY_MARGIN_MB = 450;
  static constexpr const char* NOT_READY_TEXT =
      "I can't answer yet — my language model still needs to be downloaded. Open settings to finish setting me up.";

  // The folder of the GGUF files (blank leaves it as it is); starts the app-state watch.
  static void setRoot(const std::optional<std::string>& path);
  // Puts `names` first in the order files are tried; starts the app-state watch. Names given one
  // by one come as a braced list: setPreferred({"a.gguf", "b.gguf"}).
  static void setPreferred(const std::vector<std::string>& names);
  static std::vector<std::string> modelCandidates();
  static std::string modelOverride();
  static std::string defaultModelPath();
  // Whole mebibytes the process may still allocate; none when the platform gives no figure.
  static std::optional<std::int64_t> availableMemoryMb();
  // Threads the model uses: the performance cores, at most 6.
  static int performanceCoreCount();
  static QwenEngine& shared();

  bool isReady() const;
  std::string getActiveModelName() const;
  // "Metal" or "CPU" while a model is ready.
  std::optional<std::string> backendNow() const;
  // Loads a model unless one is ready: the given file, else the one that fits. True when ready.
  bool init(const std::optional<std::string>& path);
  bool initModel(const std::optional<std::string>& path) { return init(path); }

  // Streams the answer to `onPiece` and returns when it is complete, stopped or refused. False
  // when no answer could be made: `onPiece` then got a fixed text saying why (no model ready,
  // or the runtime's failure text), which is no answer of the model.
  bool generate(const std::optional<std::string>& system, const std::string& user,
                const std::optional<std::vector<std::string>>& history,
                const std::function<void(const std::string&)>& onPiece);
  bool generate(const std::optional<std::string>& system, const std::string& user,
                const std::optional<std::vector<std::string>>& history, TokenCallback& callback);
  bool generate(const std::optional<std::string>& system, const std::string& user, TokenCallback& callback);
  bool generate(const std::string& user, TokenCallback& callback);
  // Stops the answer running now; returns at once.
  void abort();
  // Frees the model, after the answer running now has ended.
  void release();
  // Decode a prompt into the KV cache without answering, so the next question finds its prefix.
  void warmUp(const std::optional<std::string>& system);
  bool prefill(const std::optional<std::string>& system, const std::optional<std::string>& user,
               const std::optional<std::vector<std::string>>& history);
  // One-line JSON report of the loaded model, "{}" when none.
  std::string runNpuBenchmark();

  LlamaCore& coreForTesting() { return core_; }
  // Tests: the models folder, the candidate order and the shared engine back to their first state.
  static void resetForTesting();
  // The first non-blank line of the models folder's MODEL file, trimmed; none when there is no
  // such line or the file is missing, over 1 MiB or not UTF-8. Public for the fuzz target.
  static std::optional<std::string> readModelOverride();

 private:
  QwenEngine() = default;
  static std::string root();
  static std::int64_t fileMb(const std::string& path);
  static std::optional<std::string> pickModelThatFits();
  static std::string displayName(const std::string& path);
  void noteIfLost();
  // Takes the answer slot with a model ready in it; false (slot not held) when none is ready.
  bool acquireReady();
  bool tryAcquireReady();

  LlamaCore core_;
  mutable std::mutex stateLock_;
  bool isReady_ = false;
  std::string activeModelName_ = "None";
  std::mutex loadLock_;
  // Its holder is the only user of the loaded model: an answer, a warm-up, a prefill or a release.
  std::binary_semaphore genSem_{1};
};

}  // namespace tavro
