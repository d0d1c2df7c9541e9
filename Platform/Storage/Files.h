#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "Base/Bytes.h"

namespace tavro {

// Writes all `n` bytes to the descriptor, going on after short writes and interruptions; false
// (errno set) when a write fails or writes nothing.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n);

// Writes `data` to `path` so that readers see the old or the new contents, never a mix: a
// temporary file beside it, fsync, rename, fsync of the folder. `mode` is the new file's mode.
bool writeFileAtomically(const std::filesystem::path& path, const Bytes& data, mode_t mode = 0644);

// Replaces `path` by a file holding `data` the same way, so that readers, and a process that ends
// meanwhile, see the old or the new contents, but flushes neither to storage: after a power cut
// the file may be the old one. For records whose truth is kept durably elsewhere (a flush there
// also waits for every other file's data the file system is writing back).
bool replaceFile(const std::filesystem::path& path, const Bytes& data, mode_t mode = 0644);

// Whether `path` names a regular file, or a link that leads to one.
bool isRegularFile(const std::filesystem::path& path);

// The whole file, or nothing when it cannot be read. Files larger than `maxBytes` are not read,
// and neither is anything but a regular file (a FIFO, a device, a folder; links are followed):
// the call never waits for a writer. errno says why there is nothing (EISDIR for a folder,
// EINVAL for anything else that is not a regular file).
std::optional<Bytes> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

// A folder that exists for the life of this object (tests, scratch work). Made 0700 under the
// system's temporary folder unless a parent is given.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "ulvotavro-test", const std::filesystem::path& parent = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavro
