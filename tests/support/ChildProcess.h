#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tavro::test {

// A program a test starts and stops (SIGTERM, at the latest when the object goes). Its output
// either goes to a file, or comes back through a pipe to be read by lines. It ends with the test
// even when the test dies without cleaning up (a sanitizer's abort), so nothing is left running.
class ChildProcess {
 public:
  // Standard output and error into `output`; each pair in `passOn` hands a descriptor of the test
  // to it under the second number.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::vector<std::pair<int, int>>& passOn = {}) {
    spawn(args, {}, output.string(), -1, passOn);
  }

  // Standard output through a pipe, read with `line`. Extra environment entries ("NAME=value")
  // come before the inherited ones.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    spawn(all, env, {}, out[1], {});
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

  // Waits for it to end by itself; its exit status (-1 when it did not exit normally).
  int wait() { return reap(); }

  // Asks it to stop and returns its exit status (-1 when it did not exit normally).
  int stop() {
    if (!running_) return -1;
    ::kill(pid_, SIGTERM);
    return reap();
  }

 private:
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  void spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output,
             int pipeEnd, const std::vector<std::pair<int, int>>& passOn) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int fd = pipeEnd;
      if (!output.empty()) fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
      if (!output.empty() && ::dup2(fd, 2) < 0) ::_exit(127);
      for (auto [from, to] : passOn) {
        if (::dup2(from, to) < 0) ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    running_ = pid_ > 0;
  }

  int reap() {
    if (!running_) return -1;
    running_ = false;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = 0;
  bool running_ = false;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace tavro::test
