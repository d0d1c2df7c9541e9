#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::test {

// A program the test starts and stops: its output goes to a file; each pair in `passOn` hands a
// descriptor of the test to it under the second number. It ends with the test even when the test
// dies without cleaning up (a sanitizer's abort), so nothing is left running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::vector<std::pair<int, int>>& passOn = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = output.string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      for (auto [from, to] : passOn) {
        if (::dup2(from, to) < 0) ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    spawned_ = pid_ > 0;
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool spawned() const { return spawned_; }
  // Asks it to stop and returns its exit status (-1 when it did not exit normally).
  int stop() {
    if (!spawned_) return -1;
    spawned_ = false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  bool spawned_ = false;
};

}  // namespace tavro::test
