#pragma once

#include "LogLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/EngineFacts.h"
#include "Assistant/Language/LlamaCore.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/System/Application.h"

namespace tavro::test {

// The log lines since construction, as "L Tag: message" without the stamp.
class LogCapture {
 public:
  LogCapture() { LinkLog::clear(); }
  ~LogCapture() { LinkLog::clear(); }

  std::vector<std::string> lines() const { return test::logLines(); }
  // Lines of one tag, as "L message".
  std::vector<std::string> of(const std::string& tag) const { return test::logLinesOf(tag); }
  // How many lines contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  void clear() { LinkLog::clear(); }
};

// Device facts of a test: the platform's, with the parts a test changes, and one processor so that
// tests running side by side do not crowd the machine with decoding threads. Forgets
// Accel's process state on the way in and out, and restores the app state, environment and the
// runtime's test switches.
class ScopedFacts {
 public:
  ScopedFacts() : facts_(EngineFacts::platform()) {
    facts_.activeProcessorCount = [] { return 1; };
    apply();
  }
  ~ScopedFacts() {
    EngineFacts::install(EngineFacts::platform());
    Accel::resetForTesting();
    Application::shared().resetForTesting();
    unsetenv(Accel::FORCE_ENV);
    LlamaCore::setTestPretendGpu(false);
    LlamaCore::setTestIgnoreEog(false);
    LlamaCore::setTestMaxNewTokens(0);
  }
  ScopedFacts(const ScopedFacts&) = delete;
  ScopedFacts& operator=(const ScopedFacts&) = delete;

  ScopedFacts& gpu(bool present) {
    facts_.gpuPresent = [present] { return present; };
    return apply();
  }
  ScopedFacts& cores(int performance, int active) {
    facts_.performanceCores = [performance] { return performance; };
    facts_.activeProcessorCount = [active] { return active; };
    return apply();
  }
  // None: the platform gives no figure.
  ScopedFacts& memoryMb(std::optional<std::int64_t> mb) {
    facts_.availableMemoryBytes = [mb]() -> std::optional<std::int64_t> {
      if (!mb) return std::nullopt;
      return *mb << 20;
    };
    return apply();
  }
  ScopedFacts& custom(const std::function<void(EngineFacts&)>& change) {
    change(facts_);
    return apply();
  }

 private:
  ScopedFacts& apply() {
    EngineFacts::install(facts_);
    Accel::resetForTesting();
    return *this;
  }
  EngineFacts facts_;
};

inline std::string testModel(const std::string& name) {
  return std::string(TEST_MODELS) + "/" + name + ".gguf";
}

// The pieces of an answer, joined.
inline std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

}  // namespace tavro::test
