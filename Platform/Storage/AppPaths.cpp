#include "Platform/Storage/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef TAVRO_RESOURCE_DIR
#define TAVRO_RESOURCE_DIR "resources"
#endif
#ifndef TAVRO_DATA_FROM_BIN
#define TAVRO_DATA_FROM_BIN "../share/com.kestrova.ulvo.tavro"
#endif
#ifndef TAVRO_DATA_FROM_HELPERS
#define TAVRO_DATA_FROM_HELPERS "../../share/com.kestrova.ulvo.tavro"
#endif

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::mutex& pathsMutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path>& rootOverride() {
  static std::optional<fs::path> root;
  return root;
}

fs::path envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

fs::path requireHome() {
  if (auto h = AppPaths::home()) return *h;
  throw AppPaths::NoHomeFolder("no home folder: HOME is not set and the password database has no home for user " +
                               std::to_string(::getuid()) + " (set HOME or ULVO_HOME)");
}

// The root every folder lives under, or empty when the XDG folders apply.
fs::path root() {
  std::lock_guard lock(pathsMutex());
  if (rootOverride()) return *rootOverride();
  return envPath("ULVO_HOME");
}

fs::path xdg(const char* var, const char* fallback) {
  fs::path p = envPath(var);
  return p.is_absolute() ? p : requireHome() / fallback;
}

fs::path ensure(const fs::path& dir, bool privateDir = false) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (privateDir) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

std::optional<fs::path> AppPaths::home() {
  if (fs::path h = envPath("HOME"); h.is_absolute()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir) return std::nullopt;
  fs::path dir(found->pw_dir);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

fs::path AppPaths::applicationSupport() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_DATA_HOME", ".local/share") / "ulvotavro" : r / "support");
}

fs::path AppPaths::documents() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_DATA_HOME", ".local/share") / "ulvotavro" / "Documents" : r / "documents");
}

fs::path AppPaths::preferences() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_CONFIG_HOME", ".config") / "ulvotavro" : r / "preferences");
}

fs::path AppPaths::caches() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_CACHE_HOME", ".cache") / "ulvotavro" / "app" : r / "caches");
}

fs::path AppPaths::temporary() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_CACHE_HOME", ".cache") / "ulvotavro" / "tmp" : r / "tmp", true);
}

fs::path AppPaths::appGroup(const std::string& groupId) {
  fs::path r = root();
  fs::path base = r.empty() ? xdg("XDG_DATA_HOME", ".local/share") / "ulvotavro" / "groups" : r / "groups";
  ensure(base);
  // Made private when it is made; a folder that already exists keeps its mode, so a reader can
  // still tell a group folder that others can open.
  fs::path dir = base / groupId;
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

fs::path AppPaths::keychain() {
  fs::path r = root();
  return ensure(r.empty() ? xdg("XDG_DATA_HOME", ".local/share") / "ulvotavro" / "keychain" : r / "keychain", true);
}

fs::path AppPaths::runtime() {
  fs::path r = root();
  if (!r.empty()) return ensure(r / "run", true);
  fs::path run = envPath("XDG_RUNTIME_DIR");
  if (run.is_absolute()) return ensure(run / "ulvotavro", true);
  return temporary();
}

fs::path AppPaths::programFolder() {
  static const fs::path folder = [] {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
  }();
  return folder;
}

fs::path AppPaths::installedResources() {
  // A user program lives in bin/, a helper the app starts in libexec/ulvotavro/. The string
  // tables mark the resources' folder: a stray one beside a build tree is not taken. Resources an
  // older install left in share/ulvotavro, which is the app's data folder under a prefix of
  // ~/.local, are not looked at (nor removed).
  static const fs::path found = [] {
    const fs::path self = programFolder();
    if (self.empty()) return fs::path();
    for (const char* relative : {TAVRO_DATA_FROM_BIN, TAVRO_DATA_FROM_HELPERS}) {
      fs::path candidate = (self / relative).lexically_normal();
      std::error_code ec;
      if (fs::is_directory(candidate / "strings", ec)) return candidate;
    }
    return fs::path();
  }();
  return found;
}

fs::path AppPaths::resources() {
  if (fs::path res = envPath("ULVO_RESOURCES"); !res.empty()) return res;
  if (fs::path installed = installedResources(); !installed.empty()) return installed;
  return TAVRO_RESOURCE_DIR;
}

void AppPaths::overrideRoot(const fs::path& r) {
  std::lock_guard lock(pathsMutex());
  if (r.empty()) {
    rootOverride().reset();
  } else {
    rootOverride() = r;
  }
}

}  // namespace tavro
