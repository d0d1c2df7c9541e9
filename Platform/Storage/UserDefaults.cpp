#include "Platform/Storage/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Holds an exclusive lock on "<file>.lock" for the life of the object.
class FileLock {
 public:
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

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(sharedMutex());
  auto& s = shared();
  if (!s.standard) s.standard = std::make_unique<UserDefaults>(AppPaths::preferences() / "defaults.json");
  return *s.standard;
}

UserDefaults& UserDefaults::suite(const std::string& groupId) {
  std::lock_guard lock(sharedMutex());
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
    if (loaded_ && seen_.st_ino != 0) data_ = Json::object();  // the file went away
    seen_ = {};
    loaded_ = true;
    return;
  }
  if (loaded_ && sameFile(st, seen_)) return;
  seen_ = st;
  loaded_ = true;
  auto bytes = readWholeFile(file_);
  Json parsed = bytes ? Json::parse(bytes->begin(), bytes->end(), nullptr, false) : Json();
  data_ = parsed.is_object() ? std::move(parsed) : Json::object();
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

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The range check comes first: converting an out-of-range double is undefined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18 || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> UserDefaults::real(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

void UserDefaults::change(const std::string& key, const std::function<void(Json&)>& edit) {
  std::vector<Observer> toCall;
  {
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_);
    loaded_ = false;  // read afresh under the file lock: another process may have written
    reloadIfChangedLocked();
    edit(data_);
    std::string text = data_.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (writeFileAtomically(file_, Bytes(text.begin(), text.end()), 0600)) {
      ::stat(file_.c_str(), &seen_);
    }
    for (auto& [_, obs] : observers_) toCall.push_back(obs);
  }
  for (auto& obs : toCall) obs(key);
}

void UserDefaults::set(const std::string& key, Json v) {
  if (v.is_null()) {
    remove(key);
    return;
  }
  change(key, [&](Json& d) { d[key] = std::move(v); });
}

void UserDefaults::remove(const std::string& key) {
  change(key, [&](Json& d) { d.erase(key); });
}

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
  int token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void UserDefaults::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

}  // namespace tavro
