#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavro {

// Preferences as one JSON object in a file. Reads are typed: a value of another kind reads as
// absent. Every change rewrites the file atomically under a lock file, after reading it afresh,
// so two processes sharing a suite (the app and the broadcast extension) do not lose each
// other's keys; reads pick up the other process's writes.
// The file is never lost: a missing file is an empty store; a file that exists but cannot be read
// (no permission, no descriptor left, over the size cap) gives nothing to reads and refuses every
// change (with one error for the whole time it stays so); a file that reads but is not a JSON
// object is kept beside itself as "<name>.corrupt-<time>" (with a warning) before the first
// change writes a fresh one. Something that is not a regular file at the path (a FIFO, a
// device, a folder) is never opened for reading nor replaced: reads give nothing, changes are
// refused, with one warning for the whole time it stays so.
class UserDefaults {
 public:
  using Json = nlohmann::json;
  using Observer = std::function<void(const std::string& key)>;
  enum class Severity { warning, error };
  using Reporter = std::function<void(Severity severity, const std::string& text)>;

  static constexpr std::size_t MAX_FILE_BYTES = 16u << 20;

  explicit UserDefaults(std::filesystem::path file, std::size_t maxBytes = MAX_FILE_BYTES);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The app's own defaults (preferences/defaults.json).
  static UserDefaults& standard();
  // Defaults shared with another process through an app group (the group folder's defaults.json).
  static UserDefaults& suite(const std::string& groupId);
  // Forgets the cached standard and suite objects, so they are made again from the current
  // folders (tests that move the app's root).
  static void resetSharedForTesting();

  std::optional<Json> value(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolValue(const std::string& key) const;
  // Any number whose value an integer holds exactly (2.0 reads as 2, 2.5 as absent).
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;

  void set(const std::string& key, Json value);
  void remove(const std::string& key);
  // Reads, changes and writes back one key as one step under the file lock, also against other
  // processes: `edit` gets the current value (absent when missing) and leaves the new one in it
  // (reset it to remove the key).
  void modify(const std::string& key, const std::function<void(std::optional<Json>& value)>& edit);

  // Called on the writing thread after a change made through this object. Returns a token.
  int addObserver(Observer observer);
  void removeObserver(int token);

  const std::filesystem::path& file() const { return file_; }

  // Where the problems with the files go (standard error until the app routes them to its log);
  // returns the reporter that was set before.
  static Reporter setReporter(Reporter reporter);

 private:
  enum class FileState { missing, readable, unreadable, notRegular, corrupt };

  void reloadIfChangedLocked() const;
  // Moves a corrupt file aside so that a fresh one may be written; false when it cannot.
  bool setCorruptFileAsideLocked();
  void change(const std::string& key, const std::function<void(Json&)>& edit);

  std::filesystem::path file_;
  std::size_t maxBytes_;
  mutable std::mutex mutex_;
  mutable Json data_ = Json::object();
  mutable struct stat seen_ {};
  mutable bool loaded_ = false;
  mutable FileState state_ = FileState::missing;
  mutable bool refusalReported_ = false;
  mutable bool notRegularReported_ = false;
  std::map<int, Observer> observers_;
  int nextToken_ = 1;
};

}  // namespace tavro
