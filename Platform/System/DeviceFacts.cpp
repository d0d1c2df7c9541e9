#include "Platform/System/DeviceFacts.h"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Base/Utf8.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// cgroup v1 writes a page-rounded maximum of the signed 64-bit range for "no limit".
constexpr std::int64_t NO_LIMIT = std::int64_t{1} << 60;

// The first word must be digits alone. The word "max", which cgroup v2 writes for no limit,
// therefore gives none, as a missing file does.
std::optional<std::int64_t> readNumber(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return static_cast<std::int64_t>(std::stoull(word));
  } catch (...) {
    // More digits than 64 bits can hold make stoull throw, which counts as no number.
    return std::nullopt;
  }
}

std::optional<std::int64_t> memAvailable(const fs::path& root) {
  std::ifstream in(root / "proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:". The kernel gives the figure in KiB, so "MemAvailable:
    // 2048 kB" becomes 2097152 bytes.
    std::istringstream fields(line.substr(13));
    std::int64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// The smallest headroom among the cgroup `relative` under `base` and its ancestors. A namespaced
// view mounts the process's own group at `base`, where the listed path does not exist.
std::optional<std::int64_t> cgroupHeadroom(const fs::path& base, const std::string& relative, const char* limitName,
                                           const char* usageName) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return std::nullopt;
  // The listed path starts with a slash, and joining an absolute path to `base` would replace
  // `base` altogether; relative_path strips the slash first.
  fs::path rel = fs::path(relative).relative_path();
  fs::path dir = rel.empty() ? base : base / rel;
  if (!fs::is_directory(dir, ec)) dir = base;
  std::optional<std::int64_t> best;
  // Climbs from the group to `base`, since an ancestor's limit binds its descendants too. A group
  // with limit 500 and usage 200 under a parent with limit 1000 and usage 900 has rooms of 300 and
  // 100, so the answer is 100.
  for (;;) {
    auto limit = readNumber(dir / limitName);
    auto usage = readNumber(dir / usageName);
    if (limit && *limit < NO_LIMIT) {
      // Usage may exceed a limit, hence the floor of 0. Unreadable usage counts as 0, which leaves
      // the whole limit as room.
      std::int64_t room = std::max<std::int64_t>(0, *limit - usage.value_or(0));
      best = best ? std::min(*best, room) : room;
    }
    // Tested after the files are read, so the group at `base` itself counts.
    if (dir == base || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return best;
}

}  // namespace

std::optional<std::int64_t> DeviceFacts::availableMemoryBytes(const fs::path& root) {
  std::optional<std::int64_t> result = memAvailable(root);
  // Can lower the figure but not raise it. When meminfo gave none, the first headroom found
  // becomes the figure.
  auto cap = [&](std::optional<std::int64_t> room) {
    if (room) result = result ? std::min(*result, *room) : *room;
  };
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // id:controllers:path; v2 has no controllers, v1 names them separated by commas.
    auto first = line.find(':');
    // In "0::/user.slice" the colons are at 1 and 2, so the controllers are empty and the path is
    // "/user.slice". A path that contains colons itself stays whole.
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      cap(cgroupHeadroom(root / "sys/fs/cgroup", path, "memory.max", "memory.current"));
    } else {
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) {
        // Compared name by name, so "cpu,memory" matches wherever memory stands in the list.
        if (name == "memory") {
          cap(cgroupHeadroom(root / "sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
        }
      }
    }
  }
  return result;
}

int DeviceFacts::usableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the answer is then 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

namespace {

// A uname field: its bytes up to the first NUL, as UTF-8.
std::string unameText(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return Utf8::repair(std::string_view(field, n));
}

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> osReleaseValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // The "=" is part of the match so that a key does not match a longer one, as VERSION would match
  // the start of VERSION_ID.
  const std::string mark = key + "=";
  while (std::getline(in, line)) {
    if (line.rfind(mark, 0) != 0) continue;
    std::string value = trimmed(line.substr(mark.size()));
    // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

// Guards `standIn`, which tests may change while other threads ask.
std::mutex standInMutex;
std::optional<DeviceFacts::Machine> standIn;

// Hands out a copy made under the lock, so callers read it without holding the mutex.
std::optional<DeviceFacts::Machine> machineStandIn() {
  std::lock_guard lock(standInMutex);
  return standIn;
}

// The folder a question about `root` reads: the stand-in machine's own for the system's "/".
fs::path systemRoot(const fs::path& root) {
  // Just the exact path "/" is redirected; a root given explicitly is used as it is.
  if (root == "/") {
    if (auto m = machineStandIn()) return m->root;
  }
  return root;
}

std::string kernelRelease() {
  if (auto m = machineStandIn()) return m->kernelRelease;
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return unameText(u.release, sizeof u.release);
}

std::optional<std::string> osRelease(const fs::path& system, const std::string& key) {
  const fs::path root = systemRoot(system);
  // os-release(5): /etc/os-release, else the vendor's copy under /usr/lib.
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    if (!fs::exists(root / file)) continue;
    // The first file that exists decides: when it lacks the key or leaves it empty, the second is
    // not tried and the caller's own fallback applies.
    auto value = osReleaseValue(root / file, key);
    if (value && !value->empty()) return Utf8::repair(*value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void DeviceFacts::setMachineForTesting(std::optional<Machine> machine) {
  std::lock_guard lock(standInMutex);
  standIn = std::move(machine);
}

std::string DeviceFacts::machine() {
  if (auto m = machineStandIn()) return m->machine;
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return unameText(u.machine, sizeof u.machine);
}

std::string DeviceFacts::productName(const fs::path& system) {
  const fs::path root = systemRoot(system);
  std::ifstream in(root / "sys/class/dmi/id/product_name");
  std::string line;
  if (!std::getline(in, line)) return {};
  return Utf8::repair(trimmed(line));
}

std::string DeviceFacts::modelName() {
  return modelName(machine(), "/");
}

std::string DeviceFacts::modelName(const std::string& unameMachine, const fs::path& root) {
  if (!unameMachine.empty()) return unameMachine;
  std::string product = productName(root);
  return product.empty() ? "Linux" : product;
}

std::string DeviceFacts::systemVersion(const fs::path& root) {
  if (auto version = osRelease(root, "VERSION_ID")) return *version;
  return kernelRelease();
}

std::string DeviceFacts::systemName(const fs::path& root) {
  if (auto name = osRelease(root, "PRETTY_NAME")) return *name;
  const std::string version = systemVersion(root);
  return version.empty() ? "Linux" : "Linux " + version;
}

}  // namespace tavro
