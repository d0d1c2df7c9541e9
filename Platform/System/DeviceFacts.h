#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

  // The hardware name the kernel reports (uname's machine field, such as "x86_64"), its bytes up
  // to the first NUL read as UTF-8 with ill-formed parts replaced.
  static std::string machine();
  // The maker's product name of the machine (DMI product_name, trimmed); empty when there is none.
  static std::string productName(const std::filesystem::path& root = "/");
  // The machine's model name as the glasses are told it: `machine`, else the product name, else
  // "Linux". `unameMachine` stands in for uname's answer in tests.
  static std::string modelName();
  static std::string modelName(const std::string& unameMachine, const std::filesystem::path& root);
  // The system's version: VERSION_ID of /etc/os-release (unquoted), else the kernel release.
  static std::string systemVersion(const std::filesystem::path& root = "/");
  // The system's name as people read it, for the screens: PRETTY_NAME of os-release (such as
  // "Debian GNU/Linux 12 (bookworm)"), else "Linux" and the version.
  static std::string systemName(const std::filesystem::path& root = "/");

  // Tests: a machine these answers describe in place of this one (screens drawn from a fixed
  // world): uname's machine and release, and a folder standing for "/" wherever "/" is read
  // (os-release, DMI). None returns to this machine.
  struct Machine {
    std::string machine;
    std::string kernelRelease;
    std::filesystem::path root;
  };
  static void setMachineForTesting(std::optional<Machine> machine);
};

}  // namespace tavro
