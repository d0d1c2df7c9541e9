/*
 * Sends each log line to the system log, then to standard output, then to an in-memory list that
 * drops its oldest lines beyond a limit. The three level functions share one writer and differ
 * only in the letter they pass. Adding, reading back and clearing take the same lock, so threads
 * may mix them freely.
 */
#include "App/LinkLog.h"

#include <unistd.h>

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

void write(char letter, const std::string& tag, const std::string& message) {
  // Warnings reach the system log at the error level; the letter in the line built below still
  // tells W from E.
  SystemLog::write(LinkLog::subsystem, tag, letter == 'I' ? SystemLog::Level::info : SystemLog::Level::error, message);
  std::string line = LinkLog::stamp(Clock::shared().wallMs());
  line += ' ';
  line += letter;
  line += ' ';
  line += tag;
  line += ": ";
  line += message;

  std::string out = line + '\n';
  // One write per line, so lines of different threads do not mix on standard output.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  Ring& r = ring();
  // Locked only after the output is done, so a slow standard output does not hold up text(). Lines
  // of two threads may therefore stand here in another order than on the output.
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
