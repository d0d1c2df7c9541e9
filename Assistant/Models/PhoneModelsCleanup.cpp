#include <sys/stat.h>

#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::vector<std::string>> listFolder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

void PhoneModels::gc() {
  const fs::path root = dir();
  Manifest manifest = readManifest();
  // Without every entry read, files of the unread ones would look unlisted.
  if (!manifest.complete) return;
  std::set<std::string> keep;
  for (const Item& item : manifest.items) keep.insert(item.dest);
  if (keep.empty()) return;
  const std::int64_t freed = gcWalk(root, "", keep);
  if (purgeReplaced) {
    purgeReplaced(root);
  } else {
    SherpaAsr(root).purgeReplaced(root);
  }
  if (freed > 0) {
    LinkLog::note(TAG,
                  "cleanup: removed " + std::to_string(freed / 1000000) + " MB of models this build no longer uses");
  }
}

std::int64_t PhoneModels::gcWalk(const fs::path& path, const std::string& rel, const std::set<std::string>& keep) {
  if (rel == "moonshine") return 0;
  struct stat st {};
  // The models folder itself may be reached through a link; nothing inside it is followed.
  if ((rel.empty() ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return 0;
  // A link is neither followed nor removed: what it points at is not ours to judge.
  if (S_ISLNK(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) {
    std::int64_t freed = 0;
    for (const std::string& name : listFolder(path).value_or(std::vector<std::string>{})) {
      freed += gcWalk(path / name, rel.empty() ? name : rel + "/" + name, keep);
    }
    if (!rel.empty()) {
      auto again = listFolder(path);
      if (again && again->empty()) {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
    return freed;
  }
  if (endsWith(rel, ".part") || keep.contains(rel)) return 0;
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) return 0;
  LinkLog::note(TAG, "cleanup: " + rel);
  return size;
}

std::int64_t PhoneModels::deleteGroup(const std::string& group) {
  const fs::path root = dir();
  std::int64_t freed = 0;
  for (const Item& item : manifest()) {
    const bool matches = group == "core" ? item.group.empty() : item.group == group;
    if (!matches || !isSafeDest(item.dest)) continue;
    for (const fs::path& f : {root / item.dest, fs::path((root / item.dest).string() + ".part")}) {
      // A link is removed itself, never followed: what it points at stays where it is (perhaps
      // outside the models folder), and its bytes are not counted as freed.
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const std::int64_t size = S_ISLNK(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
      std::error_code ec;
      if (fs::remove(f, ec) && !ec) freed += size;
    }
    ModelSession::dropResume(item.dest);
  }
  LinkLog::note(TAG, "deleted " + group + " (" + std::to_string(freed >> 20) + " MB)");
  return freed;
}

}  // namespace tavro
