/*
 * Collects raw locale names from the environment in order of preference, then converts them to
 * tags, where a repeated tag keeps its first place.
 */
#include "Platform/System/SystemLanguages.h"

#include <algorithm>
#include <cstdlib>

namespace tavro {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string SystemLanguages::tag(const std::string& localeName) {
  std::string v = localeName.substr(0, localeName.find_first_of(".@"));
  if (v == "C" || v == "POSIX") return {};
  std::replace(v.begin(), v.end(), '_', '-');
  return v;
}

std::vector<std::string> SystemLanguages::preferred() {
  std::vector<std::string> names;
  const std::string list = env("LANGUAGE");
  // For "de:en", of size 5, `start` goes 0, 3, 6 and the loop ends. Empty entries are collected
  // here and dropped below, where their tag is empty.
  for (std::size_t start = 0; !list.empty() && start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = env(var);
    // Unset and empty look the same here, so an empty LC_ALL lets LC_MESSAGES decide.
    if (!v.empty()) {
      names.push_back(v);
      break;
    }
  }
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string t = tag(name);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tavro
