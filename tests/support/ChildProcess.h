#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Storage/Files.h"

extern char** environ;

namespace tavro::test {

// A program a test starts and stops (SIGTERM, at the latest when the object goes). Its output
// either goes to a file, or comes back through a pipe to be read by lines. It ends with the test
// even when the test dies without cleaning up (a sanitizer's abort), so nothing is left running.
class ChildProcess {
 public:
  struct Options {
    // Environment changes: "NAME=value" entries to set, names to remove.
    std::vector<std::string> set;
    std::vector<std::string> unset;
    // Standard output goes here instead of the output file when set (standard error stays).
    int stdoutFd = -1;
    // Descriptors of the test handed to it as (from, to).
    std::vector<std::pair<int, int>> passOn;
  };

  // Standard output and error into `output`.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output)
      : ChildProcess(args, output, Options()) {}
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::vector<std::pair<int, int>>& passOn)
      : ChildProcess(args, output, withPassOn(passOn)) {}
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output, const Options& options) {
    spawn(args, options, output.string(), -1);
  }

  // Standard output through a pipe, read with `line`. `env` entries ("NAME=value") replace the
  // inherited ones of the same name.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    Options options;
    options.set = env;
    spawn(all, options, {}, out[1]);
    ::close(out[1]);
    out_ = out[0];
  }

  ~ChildProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool spawned() const { return running_; }
  // Its process id (while it runs).
  pid_t pid() const { return pid_; }

  // The next line of piped output (without its line feed), none at the end or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends `signal` and returns the exit status (-1 when it did not exit normally). A program that
  // has not ended a minute later is named on standard error and killed, so that a hung program
  // fails its test instead of holding it until the test's timeout.
  int stop(int signal = SIGTERM) {
    if (!running_) return -1;
    ::kill(pid_, signal);
    if (signal != SIGKILL) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // Looks without reaping: wait() below collects the status.
        ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        std::fprintf(stderr, "ChildProcess: %s did not end within 60 s of signal %d; killed\n", name_.c_str(), signal);
        ::kill(pid_, SIGKILL);
      }
    }
    return wait();
  }
  // Ends it at once, as a crash or `kill -9` would: nothing of it is cleaned up.
  void kill() { stop(SIGKILL); }
  // Waits for it to end by itself; the exit status, or -1 when a signal ended it.
  int wait() {
    if (!running_) return -1;
    running_ = false;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The signal that ended it, or 0.
  int endedBySignal() const { return signal_; }

 private:
  static Options withPassOn(const std::vector<std::pair<int, int>>& passOn) {
    Options options;
    options.passOn = passOn;
    return options;
  }

  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  void spawn(const std::vector<std::string>& args, const Options& options, const std::string& output, int pipeEnd) {
    name_ = args.empty() ? std::string("a program") : std::filesystem::path(args[0]).filename().string();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = options.set;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& s : options.set) replaced |= s.substr(0, s.find('=')) == name;
      for (const auto& u : options.unset) replaced |= u == name;
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int stdoutFd = pipeEnd >= 0 ? pipeEnd : options.stdoutFd;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (!output.empty()) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        if (stdoutFd < 0 && ::dup2(fd, 1) < 0) ::_exit(127);
      }
      if (stdoutFd >= 0 && ::dup2(stdoutFd, 1) < 0) ::_exit(127);
      for (auto [from, to] : options.passOn) {
        if (::dup2(from, to) < 0) ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    running_ = pid_ > 0;
  }

  pid_t pid_ = 0;
  bool running_ = false;
  std::string name_;
  int signal_ = 0;
  int out_ = -1;
  std::string buffer_;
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
