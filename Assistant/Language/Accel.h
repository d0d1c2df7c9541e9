#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro {

// Whether the language model runs on the GPU or the CPU. The first GPU load is a probe: the
// verdict file says "probing" while it runs, so a process killed during it leaves a trace that
// the next start reads, and after two such deaths the device stays on the CPU. Also keeps the
// app's foreground state, because GPU work must stop when the app leaves it.
class Accel {
 public:
  static constexpr const char* TAG = "Accel";
  static constexpr const char* CPU = "cpu";
  static constexpr const char* GPU = "gpu";
  static constexpr const char* PROBING = "probing";
  static constexpr int MAX_ATTEMPTS = 2;
  // Names "gpu" or "cpu" to force the choice.
  static constexpr const char* FORCE_ENV = "ULVO_ACCEL_FORCE";

  // "gpu" or "cpu": where the model should run.
  static std::string decide();
  static std::filesystem::path verdictFile();
  static std::filesystem::path attemptsFile();
  // The stored verdict (first line of the verdict file, trimmed), or none.
  static std::optional<std::string> verdict();
  static void writeVerdict(const std::string& word);
  // Whether the device has a GPU device for the model; asked of the platform once per process.
  static bool hasMetal();
  // A first GPU load begins now.
  static void markProbing();
  // The probe ended: the GPU load failed (false) or decoded its first whole prompt (true).
  static void probeFinished(bool ok);
  // Forgets the verdict and the attempts.
  static void reset();
  // Settles a probe that a dead process left behind on the CPU; true when it did.
  static bool resolveIfDead();
  // One line for people: where the model runs.
  static std::string describe();

  // Installs the foreground watch once per process.
  static void watchAppState();
  // Whether the app is in the foreground. From a worker thread it may wait up to 300 ms for the
  // main thread to answer; without an answer it says no.
  static bool appIsActive();
  // The recorded foreground state, false while none is recorded. Never blocks.
  static bool appIsActiveCached();

  // Tests: forgets the process state (probe, watch, record, GPU presence); the files stay.
  static void resetForTesting();

 private:
  static int attempts();
  static void bumpAttempts();
  static void record(bool active);
};

}  // namespace tavro
