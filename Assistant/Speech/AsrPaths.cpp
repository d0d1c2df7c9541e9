/*
 * Keeps the speech root in one process-wide state behind a mutex; every read and write of it
 * passes through defaultDir, setDefaultDir or resetForTesting.
 */
#include "Assistant/Speech/AsrPaths.h"

#include <mutex>

#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Models/Folder/ModelsFolder.h"

namespace tavro {

namespace {

struct State {
  std::mutex lock;
  std::optional<std::string> dir;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::string AsrPaths::defaultDir() {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (!s.dir) s.dir = ModelsFolder::dir().string();
  return *s.dir;
}

void AsrPaths::setDefaultDir(const std::string& path) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.dir = path;
}

void AsrPaths::setRoot(const std::optional<std::string>& path) {
  // Trimming serves only the blank test; the stored path keeps its spaces.
  if (!path || Utf8Text::trimWhitespace(*path).empty()) return;
  // No lock is held here, as setDefaultDir takes the non-recursive mutex itself.
  setDefaultDir(*path);
}

std::filesystem::path AsrPaths::root() {
  return std::filesystem::path(defaultDir());
}

void AsrPaths::resetForTesting() {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.dir.reset();
}

}  // namespace tavro
