/*
 * Keeps preferences as one JSON object per file, shared between threads by a mutex and between
 * processes by a lock file. A read looks at the file's stat data first and parses the file again
 * only when they differ from those last seen. Set, remove and modify all go through change, which
 * takes both locks, rereads the file, edits the object, replaces the file and then calls the
 * observers. The state found by the latest look decides whether a change may write, has to set a
 * corrupt file aside first, or is refused.
 */
#include "Platform/Storage/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "Base/JsonNumber.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

struct SharedDefaults {
  std::unique_ptr<UserDefaults> standard;
  std::map<std::string, std::unique_ptr<UserDefaults>> suites;
  // Objects replaced by a reset stay alive: callers may still hold references to them.
  std::vector<std::unique_ptr<UserDefaults>> retired;
};

SharedDefaults& shared() {
  static SharedDefaults s;
  return s;
}

struct ReporterSlot {
  std::mutex mutex;
  UserDefaults::Reporter reporter;
};

ReporterSlot& reporterSlot() {
  static ReporterSlot* slot = new ReporterSlot();  // lives for the process: writes may come during exit
  return *slot;
}

// The reporter is copied out so that it runs without the slot's lock and may itself call
// setReporter. Some callers hold the mutex of a UserDefaults, however, so a reporter must not read
// or change those same preferences.
void report(UserDefaults::Severity severity, const std::string& text) {
  UserDefaults::Reporter reporter;
  {
    ReporterSlot& slot = reporterSlot();
    std::lock_guard lock(slot.mutex);
    reporter = slot.reporter;
  }
  if (reporter) {
    reporter(severity, text);
  } else {
    std::fprintf(stderr, "UserDefaults: %s\n", text.c_str());
  }
}

// "20260115T090000Z": a name part that sorts by time.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Size and time alone may match after a quick rewrite of equal length; the inode helps to tell the
// two apart, since each write here puts a new file in place.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Holds an exclusive lock on "<file>.lock" for the life of the object.
class FileLock {
 public:
  // The lock has a file of its own because a write renames a new file over the preferences: a lock
  // on the replaced file would not hold back a process that opens the new one.
  explicit FileLock(const fs::path& file) {
    fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

UserDefaults::UserDefaults(fs::path file, std::size_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {}

UserDefaults::Reporter UserDefaults::setReporter(Reporter reporter) {
  ReporterSlot& slot = reporterSlot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.reporter, std::move(reporter));
}

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(sharedMutex());
  auto& s = shared();
  if (!s.standard) s.standard = std::make_unique<UserDefaults>(AppPaths::preferences() / "defaults.json");
  return *s.standard;
}

UserDefaults& UserDefaults::suite(const std::string& groupId) {
  std::lock_guard lock(sharedMutex());
  // The entry exists before its folder is known. If appGroup throws for want of a home folder, it
  // stays null: the next call tries again, and a reset skips it.
  auto& slot = shared().suites[groupId];
  if (!slot) slot = std::make_unique<UserDefaults>(AppPaths::appGroup(groupId) / "defaults.json");
  return *slot;
}

void UserDefaults::resetSharedForTesting() {
  std::lock_guard lock(sharedMutex());
  auto& s = shared();
  if (s.standard) s.retired.push_back(std::move(s.standard));
  for (auto& [_, suite] : s.suites) {
    if (suite) s.retired.push_back(std::move(suite));
  }
  s.suites.clear();
}

void UserDefaults::reloadIfChangedLocked() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      state_ = FileState::missing;
      data_ = Json::object();
      seen_ = {};
      loaded_ = true;
    } else {
      // Not cached: the next read tries again.
      state_ = FileState::unreadable;
      data_ = Json::object();
      loaded_ = false;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Reading a FIFO would wait for a writer while the lock is held; writing over it would lose
    // whatever someone meant by putting it there.
    state_ = FileState::notRegular;
    data_ = Json::object();
    loaded_ = false;
    if (!notRegularReported_) {
      report(Severity::warning, file_.filename().string() + " is not a regular file — preferences left as they are");
      notRegularReported_ = true;
    }
    return;
  }
  if (loaded_ && sameFile(st, seen_)) return;
  auto bytes = readWholeFile(file_, maxBytes_);
  if (!bytes) {
    state_ = FileState::unreadable;
    data_ = Json::object();
    loaded_ = false;
    return;
  }
  // These stat data were taken before the read. If the file was replaced in between, they describe
  // the older one, so the next look sees a difference and loads again; taken after the read, they
  // could hide the change.
  seen_ = st;
  loaded_ = true;
  refusalReported_ = false;
  notRegularReported_ = false;
  // The last argument turns parse exceptions off: broken text gives a discarded value, which is no
  // object and so counts as corrupt, as does valid JSON such as an array.
  Json parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_object()) {
    state_ = FileState::readable;
    data_ = std::move(parsed);
  } else {
    state_ = FileState::corrupt;
    data_ = Json::object();
  }
}

bool UserDefaults::setCorruptFileAsideLocked() {
  fs::path kept = file_.string() + ".corrupt-" + utcStamp();
  // Rename would overwrite an earlier kept file, so a free name is sought: a second one within the
  // same second ends in "-2". symlink_status also counts a dangling link as taken.
  for (int n = 2; fs::exists(fs::symlink_status(kept)); ++n) {
    kept = file_.string() + ".corrupt-" + utcStamp() + "-" + std::to_string(n);
  }
  if (::rename(file_.c_str(), kept.c_str()) != 0) {
    report(Severity::error, file_.string() + " is not a JSON object and cannot be kept aside (" + std::strerror(errno) +
                                "); the change is refused");
    return false;
  }
  report(Severity::warning,
         file_.string() + " is not a JSON object; kept it as " + kept.string() + " and started a fresh one");
  // The reload has already emptied data_, so the change that called this goes on as if there had
  // been no file.
  state_ = FileState::missing;
  return true;
}

std::optional<UserDefaults::Json> UserDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  reloadIfChangedLocked();
  auto it = data_.find(key);
  if (it == data_.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Nothing is converted: a stored 1 or "true" reads as none, not as true.
std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  auto v = value(key);
  return v ? JsonNumber::int64(*v) : std::nullopt;
}

std::optional<double> UserDefaults::real(const std::string& key) const {
  auto v = value(key);
  return v ? JsonNumber::real(*v) : std::nullopt;
}

// The one path by which preferences are written. The edit runs with both locks held, so it must
// not call back into this object: the mutex is not recursive, and the thread would wait for
// itself.
void UserDefaults::change(const std::string& key, const std::function<void(Json&)>& edit) {
  std::vector<Observer> toCall;
  {
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_);
    loaded_ = false;  // read afresh under the file lock: another process may have written
    reloadIfChangedLocked();
    if (state_ == FileState::notRegular) return;  // reported when it was found
    if (state_ == FileState::unreadable) {
      if (!refusalReported_) {
        report(Severity::error, "cannot read " + file_.string() + "; changes are refused until it can be read");
        refusalReported_ = true;
      }
      return;
    }
    if (state_ == FileState::corrupt && !setCorruptFileAsideLocked()) return;
    edit(data_);
    // Text that is not valid UTF-8 is written with replacement characters; the default handler
    // would throw here, after data_ had been edited.
    std::string text = data_.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!writeFileAtomically(file_, Bytes(text.begin(), text.end()), 0600)) {
      // Not kept in memory either: the next read gives what the file holds, and nobody is told of
      // a change that did not happen.
      loaded_ = false;
      report(Severity::error, "cannot write " + file_.string() + "; the change is refused");
      return;
    }
    ::stat(file_.c_str(), &seen_);
    state_ = FileState::readable;
    // Copied so that observers run after both locks are released and may read or change
    // preferences themselves. An observer removed after the copy can still get this one call.
    for (auto& [_, obs] : observers_) toCall.push_back(obs);
  }
  for (auto& obs : toCall) obs(key);
}

void UserDefaults::set(const std::string& key, Json v) {
  // Null means absent throughout: value reports a stored null as none, so setting one removes the
  // key.
  if (v.is_null()) {
    remove(key);
    return;
  }
  change(key, [&](Json& d) { d[key] = std::move(v); });
}

void UserDefaults::remove(const std::string& key) {
  // Removing a key that is not there still rewrites the file and calls the observers.
  change(key, [&](Json& d) { d.erase(key); });
}

// Reading and writing happen under one file lock, so no other process's change is lost between
// them. If two processes each add 1 to a stored 5, the second sees 6 and writes 7. The edit gets
// none for a missing or null value, and leaving none or null removes the key.
void UserDefaults::modify(const std::string& key, const std::function<void(std::optional<Json>& value)>& edit) {
  change(key, [&](Json& d) {
    std::optional<Json> v;
    if (auto it = d.find(key); it != d.end() && !it->is_null()) v = *it;
    edit(v);
    if (v && !v->is_null()) {
      d[key] = std::move(*v);
    } else {
      d.erase(key);
    }
  });
}

int UserDefaults::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  // Tokens count upwards and are not reused after a removal, so an old token cannot remove a later
  // observer.
  int token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void UserDefaults::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

}  // namespace tavro
