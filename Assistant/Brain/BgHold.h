#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavro {

// One process-wide, reference-counted hold on the system's background time around units of the
// assistant's work (a recognition, a translation, an answer, a warm-up), so that work already
// started can finish when the app leaves the foreground. Overlapping bodies on any threads share
// one system task; the task is given back when the last body ends. The task itself is begun and
// ended only on the main queue, and `run` never waits for the main thread.
class BgHold final {
 public:
  BgHold() = delete;

  // Runs `body` on the calling thread inside the hold named `name`; the hold ends however the
  // body returns.
  static void run(const std::string& name, const std::function<void()>& body);

  // Bodies running inside `run` right now.
  static std::int64_t holders();

 private:
  static void begin(const std::string& name);
  static void end();
};

}  // namespace tavro
