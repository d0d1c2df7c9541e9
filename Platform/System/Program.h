#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// Another program started the safe way: its argument vector as given (no shell reads it), its
// standard streams on /dev/null.
class Program {
 public:
  // Starts `argv[0]` (looked up in PATH when it has no slash); none when it cannot be started.
  static std::optional<pid_t> start(const std::vector<std::string>& argv);
  // Waits up to `limit` of the shared clock for the program to end: its exit status, or none
  // while it still runs (it is then reaped in the background whenever it ends).
  static std::optional<int> waitFor(pid_t pid, Duration limit);
  // The program's path in PATH, or none.
  static std::optional<std::string> find(const std::string& name);
  // Whether a graphical session is there to show what a program opens.
  static bool hasDisplay();
};

}  // namespace tavro
