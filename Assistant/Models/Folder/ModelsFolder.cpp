#include "Assistant/Models/Folder/ModelsFolder.h"

#include <sys/xattr.h>

#include <mutex>
#include <string>

#include "Platform/Storage/AppPaths.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::mutex& rootLock() {
  static std::mutex m;
  return m;
}

// The standard folder this process made and marked, if any. Remembering the path instead of a
// flag lets a test that moves the app's home get its new folder made too.
std::optional<fs::path>& rootMade() {
  static std::optional<fs::path> made;
  return made;
}

// The freedesktop.org attribute that backup tools read; where the file system takes no user
// attributes the mark is simply not there.
void excludeFromBackup(const fs::path& dir) {
  static constexpr char value[] = "false";
  ::setxattr(dir.c_str(), "user.xdg.robots.backup", value, sizeof value - 1, 0);
}

}  // namespace

fs::path ModelsFolder::dir() {
  std::error_code ec;
  if (rootOverride) {
    fs::create_directories(*rootOverride, ec);
    return *rootOverride;
  }
  fs::path support = AppPaths::applicationSupport();
  fs::path base = fs::is_directory(support, ec) ? support : AppPaths::temporary();
  fs::path folder = base / "ai";
  std::lock_guard lock(rootLock());
  if (rootMade() != folder) {
    fs::create_directories(folder, ec);
    excludeFromBackup(folder);
    rootMade() = folder;
  }
  return folder;
}

}  // namespace tavro
