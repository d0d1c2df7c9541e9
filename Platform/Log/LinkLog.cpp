#include "Platform/Log/LinkLog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "Platform/Dispatch/Clock.h"
#include "Platform/System/SystemLog.h"

namespace tavro {

namespace {

struct Ring {
  std::mutex lock;
  std::deque<std::string> lines;
};

Ring& ring() {
  static Ring* r = new Ring();  // lives for the process: threads may log during exit
  return *r;
}

// Standard output may be a pipe whose reader has gone. The write then raises SIGPIPE on this
// thread, which would end the process unless the program ignores it: block it around the write
// and take back the one the write raised, so that no log line can end the process.
void printLine(const std::string& out) {
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  // One write per line, so lines of different threads do not mix on standard output.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    if (errno == EPIPE && !alreadyPending) {
      const timespec now{};
      sigtimedwait(&pipe, nullptr, &now);
    }
    std::clearerr(stdout);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void write(char letter, const std::string& tag, const std::string& message) {
  SystemLog::write(LinkLog::subsystem, tag, letter == 'I' ? SystemLog::Level::info : SystemLog::Level::error, message);
  std::string line = LinkLog::stamp(Clock::shared().wallMs());
  line += ' ';
  line += letter;
  line += ' ';
  line += tag;
  line += ": ";
  line += message;

  printLine(line + '\n');

  Ring& r = ring();
  std::lock_guard guard(r.lock);
  r.lines.push_back(std::move(line));
  while (r.lines.size() > LinkLog::max) r.lines.pop_front();
}

}  // namespace

std::string LinkLog::stamp(long long wallMs) {
  return SystemLog::stamp(wallMs);
}

void LinkLog::note(const std::string& tag, const std::string& message) {
  write('I', tag, message);
}
void LinkLog::warn(const std::string& tag, const std::string& message) {
  write('W', tag, message);
}
void LinkLog::error(const std::string& tag, const std::string& message) {
  write('E', tag, message);
}

std::string LinkLog::text() {
  Ring& r = ring();
  std::lock_guard guard(r.lock);
  std::string out;
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    if (i) out += '\n';
    out += r.lines[i];
  }
  return out;
}

void LinkLog::clear() {
  Ring& r = ring();
  std::lock_guard guard(r.lock);
  r.lines.clear();
}

}  // namespace tavro
