/*
 * Finds the extension's program, runs it as a child process and talks to it in text lines over two
 * pipes. Commands go to the child's standard input; its reports come back from its standard
 * output. A confirmed sheet leads to start(), which hands the process and both pipe ends to a
 * Broadcast. That object owns them until its destructor closes the pipes and reaps the child.
 */
#include "Platform/Broadcast/BroadcastService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Storage/AppPaths.h"

extern char** environ;

#ifndef TAVRO_BROADCAST_BUILD_PATH
#define TAVRO_BROADCAST_BUILD_PATH ""
#endif
#ifndef TAVRO_HELPERS_FROM_BIN
#define TAVRO_HELPERS_FROM_BIN "../libexec/ulvotavro"
#endif

namespace tavro {

namespace fs = std::filesystem;

fs::path BroadcastService::extensionPath() {
  // A non-empty override is returned unchecked, whereas the two candidates below must be regular
  // files.
  if (const char* env = std::getenv("ULVO_BROADCAST_EXTENSION"); env && *env) return env;
  const fs::path self = AppPaths::programFolder();
  if (!self.empty()) {
    for (const fs::path& candidate :
         {self / "UlvoTavroBroadcast", (self / TAVRO_HELPERS_FROM_BIN / "UlvoTavroBroadcast").lexically_normal()}) {
      // With an error code, a candidate that cannot be examined is passed over instead of
      // throwing.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return TAVRO_BROADCAST_BUILD_PATH;
}

BroadcastService::PickerSheet BroadcastService::showPicker(const std::string& preferredExtension,
                                                           std::vector<std::string> sourceArgs) {
  return PickerSheet(preferredExtension, std::move(sourceArgs));
}

std::unique_ptr<BroadcastService::Broadcast> BroadcastService::PickerSheet::confirm() {
  if (!open_) return nullptr;
  // Closed before the start, so a sheet makes one attempt at most, even when that attempt fails.
  open_ = false;
  return BroadcastService::start(args_);
}

std::unique_ptr<BroadcastService::Broadcast> BroadcastService::start(const std::vector<std::string>& sourceArgs) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the new program. If the child inherited the
  // write end of its own command pipe, it would never see end of file there.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so they survive into the
  // extension.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::string path = extensionPath().string();
  std::vector<std::string> args{path};
  args.insert(args.end(), sourceArgs.begin(), sourceArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The child's ends are closed next in this process too. A write end of the report pipe left open
  // here would keep waitEnd() from seeing end of file when the extension exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return nullptr;
  }
  return std::unique_ptr<Broadcast>(new Broadcast(pid, toChild[1], fromChild[0]));
}

void BroadcastService::Broadcast::send(const char* line) {
  if (commandFd_ < 0) return;
  std::string l = std::string(line) + "\n";
  // The extension may have gone: a write to its closed pipe must not raise SIGPIPE here.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it here leaves it pending, to be
  // collected below before the old mask returns.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ssize_t w = ::write(commandFd_, l.data(), l.size());
  if (w < 0) {
    timespec zero{0, 0};
    sigtimedwait(&block, nullptr, &zero);  // swallow the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void BroadcastService::Broadcast::pause() {
  send("pause");
}
void BroadcastService::Broadcast::resume() {
  send("resume");
}
void BroadcastService::Broadcast::finish() {
  send("finish");
}

std::optional<BroadcastService::Broadcast::End> BroadcastService::Broadcast::waitEnd(
    std::chrono::milliseconds timeout) {
  // The first end found is kept, so later calls return it at once without touching the pipe.
  if (end_) return end_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are handled before any reading, since one read may bring several
    // lines or part of one. Lines other than the two end reports are dropped.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line == "ended") {
        end_ = End{};
      } else if (line.rfind("ended error ", 0) == 0) {
        // The prefix is 12 characters long: "ended error disk full" yields "disk full".
        end_ = End{line.substr(12)};
      }
      if (end_) return end_;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{reportFd_, POLLIN, 0};
    // Time-out and interruption both go round again, where the time left is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(reportFd_, buf, sizeof buf);
    // End of file or a read error without an end report still counts as an end, with a text of its
    // own.
    if (n <= 0) {
      end_ = End{std::string("the extension ended without a word")};
      return end_;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

BroadcastService::Broadcast::~Broadcast() {
  if (!end_) finish();
  if (commandFd_ >= 0) ::close(commandFd_);
  if (reportFd_ >= 0) ::close(reportFd_);
  // Give the extension a moment to finish its broadcast, then make sure it is gone.
  for (int i = 0; i < 100; ++i) {
    // Up to 100 tries, 20 ms apart, give the child about two seconds before it is killed.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tavro
