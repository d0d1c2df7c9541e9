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
class UserDefaults {
 public:
  using Json = nlohmann::json;
  using Observer = std::function<void(const std::string& key)>;

  explicit UserDefaults(std::filesystem::path file);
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

 private:
  void reloadIfChangedLocked() const;
  void change(const std::string& key, const std::function<void(Json&)>& edit);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable Json data_ = Json::object();
  mutable struct stat seen_ {};
  mutable bool loaded_ = false;
  std::map<int, Observer> observers_;
  int nextToken_ = 1;
};

}  // namespace tavro
