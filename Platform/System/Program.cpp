/*
 * Starts other programs without a shell and follows them by process id. waitFor polls such an id
 * until a deadline, then leaves a child that outlasts it to a detached thread. find and hasDisplay
 * let a caller check beforehand that a program exists and has somewhere to show itself.
 */
#include "Platform/System/Program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavro {

std::optional<pid_t> Program::start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers borrow from `argv`, which outlives the spawn call; the list must end with a
  // null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and `pid` means something only when that is 0.
  int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return std::nullopt;
  return pid;
}

std::optional<int> Program::waitFor(pid_t pid, Duration limit) {
  Clock& clock = Clock::shared();
  const Instant deadline = clock.now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (r < 0) return std::nullopt;  // not our child any more
    // Checked after waitpid, so even a limit of 0 polls once.
    if (clock.now() >= deadline) break;
    clock.sleepFor(std::chrono::milliseconds(20));
  }
  // Still running: reap it whenever it ends, so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return std::nullopt;
}

std::optional<std::string> Program::find(const std::string& name) {
  // A name with a slash is already a path, so PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = (std::filesystem::path(dir) / name).string();
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool Program::hasDisplay() {
  auto set = [](const char* v) {
    const char* s = std::getenv(v);
    return s && *s;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace tavro
