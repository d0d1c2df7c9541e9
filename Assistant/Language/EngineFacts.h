#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Observe/Subject.h"

namespace tavro {

// The device facts that decide which language model fits and where it runs. By default they
// come from the platform layers; tests install their own to reach what this machine cannot show
// (a GPU device, a small memory, a busy main thread).
struct EngineFacts {
  // Whether the device has a GPU that the model can run on. Accel asks once per process.
  std::function<bool()> gpuPresent;
  // The platform's own count of performance cores; 0 or less when it has no such figure.
  std::function<int()> performanceCores;
  // Processors the process may use.
  std::function<int()> activeProcessorCount;
  // Bytes the process may still allocate; none when the platform gives no figure (0 is a figure:
  // nothing left).
  std::function<std::optional<std::int64_t>()> availableMemoryBytes;
  // Whether the app is in the foreground. Called on the main thread only.
  std::function<bool()> readForeground;
  // Queues a task on the main thread.
  std::function<void(std::function<void()>)> runOnMain;
  // Calls back on the main thread with true when the app becomes active and false when it enters
  // the background, for as long as the subscription lives.
  std::function<Subscription(std::function<void(bool)>)> observeForeground;

  // The platform's readers: no GPU on this system, no performance-core figure, the affinity
  // mask, MemAvailable capped by the cgroup, and Application's state on the main queue.
  static EngineFacts platform();
  static std::shared_ptr<const EngineFacts> current();
  // Replaces the facts for the whole process (tests; `platform()` puts the real ones back).
  static void install(EngineFacts facts);
};

}  // namespace tavro
