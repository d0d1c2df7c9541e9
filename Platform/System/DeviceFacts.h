#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavro {

// How much memory and how many processors this process may still use. Linux answers with the
// kernel's own figures; limits set on the process's control group count as the machine's size.
class DeviceFacts {
 public:
  // Bytes the process can still allocate: MemAvailable of /proc/meminfo, capped by the headroom
  // (limit less usage) of every memory cgroup above the process that sets a limit; 0 for a group
  // at its limit. None when no figure can be read. `root` relocates /proc and /sys, for tests.
  static std::optional<std::int64_t> availableMemoryBytes(const std::filesystem::path& root = "/");

  // Processors the process may run on (its affinity mask); at least 1.
  static int usableProcessorCount();
};

}  // namespace tavro
