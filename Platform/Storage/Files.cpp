/*
 * Reads and replaces whole files through plain descriptors, and makes scratch folders. Both
 * replacing functions go through replaceWith, which fills a temporary file and renames it over the
 * target; they differ only in whether storage is flushed. Failures come back as false or an empty
 * optional, not as exceptions.
 */
#include "Platform/Storage/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace tavro {

namespace fs = std::filesystem;

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of nothing sets no errno, and trying again could loop for ever, so it is turned into
    // an error.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

namespace {

bool replaceWith(const fs::path& path, const Bytes& data, mode_t mode, bool flush) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "a.json" the template is ".a.json.XXXXXX", whose last six characters mkstemp fills in.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  // mkstemp makes the file 0600, so the mode is set explicitly, which the umask does not narrow.
  // The data is flushed before the rename, or a power cut could leave the new name on incomplete
  // contents.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data.data(), data.size()) && (!flush || ::fsync(fd) == 0);
  // Closed whether or not the writing succeeded; close comes first in the expression because it
  // may also report a late write error.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  if (!flush) return true;
  // The rename is an entry in the folder, which needs its own flush to survive a power cut.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

bool writeFileAtomically(const fs::path& path, const Bytes& data, mode_t mode) {
  return replaceWith(path, data, mode, true);
}

bool replaceFile(const fs::path& path, const Bytes& data, mode_t mode) {
  return replaceWith(path, data, mode, false);
}

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<Bytes> readWholeFile(const fs::path& path, std::size_t maxBytes) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer, and reading it
  // for ever. What was opened is looked at before anything is read from it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    // Counts the bytes read rather than trusting st_size, since a file can grow meanwhile. With a
    // limit of 100, a file of 100 bytes is returned and one of 101 is not.
    if (out.size() + static_cast<std::size_t>(r) > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

TempFolder::TempFolder(const std::string& prefix, const fs::path& parent) {
  fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  } else {
    std::random_device rd;
    path_ = base / (prefix + "-" + std::to_string(rd()));
    fs::create_directories(path_, ec);
  }
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace tavro
