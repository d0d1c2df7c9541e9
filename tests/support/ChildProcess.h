#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Storage/Files.h"

extern char** environ;

namespace tavro::test {

// A program started by a test, its standard output and error written to a file. Stopped (with
// SIGTERM) when the object goes, unless it ended before.
class ChildProcess {
 public:
  struct Options {
    // Environment changes: "NAME=value" entries to set, names to remove.
    std::vector<std::string> set;
    std::vector<std::string> unset;
    // Standard output goes here instead of the output file when set (standard error stays).
    int stdoutFd = -1;
  };

  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output)
      : ChildProcess(args, output, Options()) {}
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output, const Options& options) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = options.set;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (auto& s : options.set) replaced |= s.substr(0, s.find('=')) == name;
      for (auto& u : options.unset) replaced |= u == name;
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool spawned() const { return spawned_; }
  // Sends `signal` and returns the exit status (-1 when it did not exit normally).
  int stop(int signal = SIGTERM) {
    if (!spawned_) return -1;
    ::kill(pid_, signal);
    return wait();
  }
  // Ends it at once, as a crash or `kill -9` would: nothing of it is cleaned up.
  void kill() { stop(SIGKILL); }
  // Waits for it to end by itself; the exit status, or -1 when a signal ended it.
  int wait() {
    if (!spawned_) return -1;
    spawned_ = false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The signal that ended it, or 0.
  int endedBySignal() const { return signal_; }

 private:
  pid_t pid_ = 0;
  bool spawned_ = false;
  int signal_ = 0;
};

inline std::string fileText(const std::filesystem::path& file) {
  return toText(readWholeFile(file).value_or(Bytes{}));
}

// Waits in real time until the file holds `text`.
inline bool waitForText(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fileText(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavro::test
