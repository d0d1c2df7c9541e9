/*
 * Decides whether a D-Bus address could lead to the machine's own system bus, so that a caller can
 * refuse it. The address is cut into entries, the socket paths are taken out and unescaped, and
 * each is compared with the system sockets, first as a fully resolved path and then by device and
 * inode. Doubt counts as a match: an address with a malformed escape is reported as the system
 * bus. Nothing is kept between calls, but the answer depends on the file system at that moment.
 */
#include "Tools/BluezStandIn/BusAddress.h"

#include <sys/stat.h>

#include <cctype>
#include <iterator>

namespace tavro {

namespace fs = std::filesystem;

namespace {

// A link chain longer than this is taken as a loop, as the system does.
constexpr int MAX_LINKS = 40;

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers skip the pieces they can't use.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters because tolower is undefined for a negative char, which a byte above 127 can
  // be.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

std::optional<std::string> unescaped(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the text, so "%2" at the end is malformed. For "%2f" the digits
    // are 2 and 15, and 2 * 16 + 15 = 47 is "/".
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hexDigit(value[i + 1]);
    const int low = hexDigit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::vector<fs::path> systemBusSockets() {
  return {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"};
}

// Entries of other transports and keys other than path add nothing, so the result can be an empty
// list, which is different from none. "unix:path=/tmp/a,guid=1;tcp:host=h" gives just "/tmp/a".
std::optional<std::vector<fs::path>> unixSocketPaths(const std::string& address) {
  std::vector<fs::path> paths;
  for (const std::string& entry : split(address, ';')) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || entry.substr(0, colon) != "unix") continue;
    for (const std::string& pair : split(entry.substr(colon + 1), ',')) {
      if (pair.rfind("path=", 0) != 0) continue;
      std::optional<std::string> path = unescaped(pair.substr(5));
      if (!path) return std::nullopt;
      paths.emplace_back(*path);
    }
  }
  return paths;
}

fs::path resolvedPath(const fs::path& path) {
  std::error_code ec;
  fs::path pending = path.is_absolute() ? path : fs::current_path(ec) / path;
  for (int links = 0;;) {
    // One name at a time, as the system walks it: a name that is a link is replaced by what it
    // names (its ".." then leads out of the link's target), and the walk starts again.
    fs::path done = "/";
    bool again = false;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const fs::path& name = *it;
      if (name == "/" || name.empty() || name == ".") continue;
      if (name == "..") {
        // The parent of "/" is "/" itself, so surplus ".." names can't climb above the root.
        done = done.parent_path();
        continue;
      }
      const fs::path next = done / name;
      struct stat st {};
      // lstat looks at the link itself, so a dangling link is still followed. Once MAX_LINKS links
      // have been replaced, further links are kept as plain names, which is what ends the walk on
      // a loop.
      if (links < MAX_LINKS && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const fs::path target = fs::read_symlink(next, ec);
        if (!ec) {
          // A relative target starts at the folder holding the link. If /var/run links to
          // "../run", /var/run/dbus becomes /var/../run/dbus, and the next walk turns that into
          // /run/dbus.
          fs::path rebuilt = target.is_absolute() ? target : done / target;
          for (auto rest = std::next(it); rest != pending.end(); ++rest) rebuilt /= *rest;
          pending = rebuilt;
          ++links;
          again = true;
          break;
        }
      }
      done = next;
    }
    if (!again) return done;
  }
}

bool namesSystemBus(const std::string& address, const std::vector<fs::path>& systemSockets) {
  const std::optional<std::vector<fs::path>> paths = unixSocketPaths(address);
  if (!paths) return true;
  for (const fs::path& path : *paths) {
    const fs::path resolved = resolvedPath(path);
    struct stat named {};
    // stat follows links, so this is the identity of the socket file finally reached. If it fails,
    // just the path comparison can match.
    const bool namedExists = ::stat(path.c_str(), &named) == 0;
    for (const fs::path& system : systemSockets) {
      if (resolved == resolvedPath(system)) return true;
      struct stat sys {};
      if (namedExists && ::stat(system.c_str(), &sys) == 0 && named.st_dev == sys.st_dev &&
          named.st_ino == sys.st_ino) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tavro
