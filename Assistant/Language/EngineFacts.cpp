/*
 * Supplies the device facts as a set of replaceable functions, starting with the platform's
 * readers. current hands out the installed set and install swaps it, both under one lock; the
 * functions themselves run outside that lock.
 */
#include "Assistant/Language/EngineFacts.h"

#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/System/DeviceFacts.h"

namespace tavro {

namespace {

std::mutex& factsLock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const EngineFacts>& installed() {
  // Built on first use and kept on the heap for the life of the process, so it stays usable during
  // exit.
  static auto* facts = new std::shared_ptr<const EngineFacts>(std::make_shared<EngineFacts>(EngineFacts::platform()));
  return *facts;
}

}  // namespace

EngineFacts EngineFacts::platform() {
  EngineFacts f;
  f.gpuPresent = [] { return false; };
  f.performanceCores = [] { return 0; };
  f.activeProcessorCount = [] { return DeviceFacts::usableProcessorCount(); };
  f.availableMemoryBytes = [] { return DeviceFacts::availableMemoryBytes(); };
  f.readForeground = [] { return Application::shared().state() == AppState::active; };
  f.runOnMain = [](std::function<void()> task) { DispatchQueue::main().async(std::move(task)); };
  f.observeForeground = [](std::function<void(bool)> onChange) {
    // Becoming inactive (a sheet over the app, a call) is neither event.
    return Application::shared().stateChanged().subscribe([onChange](const AppState& s) {
      if (s == AppState::active) onChange(true);
      if (s == AppState::background) onChange(false);
    });
  };
  return f;
}

// The returned pointer keeps its set alive, so a caller can finish with the old facts after
// install has replaced them.
std::shared_ptr<const EngineFacts> EngineFacts::current() {
  std::lock_guard guard(factsLock());
  return installed();
}

void EngineFacts::install(EngineFacts facts) {
  auto next = std::make_shared<const EngineFacts>(std::move(facts));
  std::lock_guard guard(factsLock());
  installed() = std::move(next);
}

}  // namespace tavro
