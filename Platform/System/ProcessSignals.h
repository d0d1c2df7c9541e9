#pragma once

namespace tavro {

// Signal settings every program of ours makes once, first thing in main.
class ProcessSignals {
 public:
  // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
  // process with SIGPIPE (standard output into a closed pager, a peer that hung up).
  static void ignoreBrokenPipes();
};

}  // namespace tavro
