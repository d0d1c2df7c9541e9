/*
 * Plans the byte ranges of a model download and puts each received body at its place in the part
 * file. segments() gives every part its offset in the whole file, range() and rangeHeader() say
 * which bytes to ask for, and contentRangeStart() reads where the answer begins. commit() takes a
 * body that arrived as a separate file, commitInPlace() one already written into the part file,
 * and both return the position just behind the body. Problems are thrown as Failure or as a
 * filesystem error.
 */
#include "Assistant/Models/ModelFetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "Assistant/Models/AutoreleasePool.h"
#include "Platform/Storage/Files.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BLOCK = 1048576;

// Spaces (the Unicode space separators) and tabs; line breaks are not trimmed.
bool isHorizontalSpace(UChar32 c) {
  return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

// The text without horizontal white space at either end.
std::string trimHorizontal(const std::string& s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isHorizontalSpace(c)) break;
    start = next;
  }
  std::int32_t end = start;
  // The text is decoded forward, so end moves past each character that is not a space and finally
  // rests behind the last one: " a b " gives start 1, end 4 and "a b".
  for (std::int32_t i = start; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (!isHorizontalSpace(c)) end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

[[noreturn]] void raiseErrno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Copies all of `from` to the end of `to` (positioned at the write offset), block by block, every
// step checked. Returns the bytes copied, or -1 with errno set.
std::int64_t copyAll(int from, int to) {
  std::int64_t copied = 0;
  bool kernelCopy = true;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    ssize_t n = 0;
    if (kernelCopy) {
      // With null offsets the call uses and advances both descriptors' own positions, so each
      // round continues where the last one stopped, even after a short count.
      n = ::copy_file_range(from, nullptr, to, nullptr, COPY_BLOCK, 0);
      // These errors can mean that the kernel cannot copy between these two files. Switching to
      // read and write is allowed only before the first byte has moved; later they are reported
      // like other errors.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && copied == 0) {
        kernelCopy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
    } else {
      n = autoreleasepoolCompat([&]() -> ssize_t {
        if (buffer.empty()) buffer.resize(COPY_BLOCK);
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got <= 0) return got;
        return writeAll(to, buffer.data(), static_cast<std::size_t>(got)) ? got : -1;
      });
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
    }
    if (n == 0) return copied;
    copied += n;
  }
}

std::string num(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

// What first and second hold depends on the kind: the byte asked for and the one sent, a size and
// a write position, or an actual and an expected size; noSpace uses only first, for the bytes
// needed. The text is built last because description() reads the other fields.
ModelFetch::Failure::Failure(Kind kind, std::string name, int status, std::int64_t first, std::int64_t second)
    : kind_(kind), name_(std::move(name)), status_(status), first_(first), second_(second) {
  text_ = description();
}

ModelFetch::Failure ModelFetch::Failure::http(int status, std::string name) {
  return Failure(Kind::http, std::move(name), status, 0, 0);
}
ModelFetch::Failure ModelFetch::Failure::badRange(std::string name, std::int64_t asked, std::int64_t sent) {
  return Failure(Kind::badRange, std::move(name), 0, asked, sent);
}
ModelFetch::Failure ModelFetch::Failure::gap(std::string name, std::int64_t size, std::int64_t at) {
  return Failure(Kind::gap, std::move(name), 0, size, at);
}
ModelFetch::Failure ModelFetch::Failure::wrongSize(std::string name, std::int64_t actual, std::int64_t expected) {
  return Failure(Kind::wrongSize, std::move(name), 0, actual, expected);
}
ModelFetch::Failure ModelFetch::Failure::checksum(std::string name) {
  return Failure(Kind::checksum, std::move(name), 0, 0, 0);
}
ModelFetch::Failure ModelFetch::Failure::install(std::string name) {
  return Failure(Kind::install, std::move(name), 0, 0, 0);
}
ModelFetch::Failure ModelFetch::Failure::noSpace(std::string name, std::int64_t need) {
  return Failure(Kind::noSpace, std::move(name), 0, need, 0);
}
ModelFetch::Failure ModelFetch::Failure::noProgress(std::string name) {
  return Failure(Kind::noProgress, std::move(name), 0, 0, 0);
}
ModelFetch::Failure ModelFetch::Failure::cancelled() {
  return Failure(Kind::cancelled, {}, 0, 0, 0);
}

std::string ModelFetch::Failure::description() const {
  switch (kind_) {
    case Kind::http: return "HTTP " + std::to_string(status_) + " for " + name_;
    case Kind::badRange: return name_ + ": asked for byte " + num(first_) + ", server sent from " + num(second_);
    case Kind::gap: return name_ + " is " + num(first_) + " B, cannot write at " + num(second_);
    case Kind::wrongSize: return name_ + " is " + num(first_) + " B, manifest says " + num(second_);
    case Kind::checksum: return name_ + " failed its checksum";
    case Kind::install: return "could not install " + name_;
    case Kind::noSpace:
      // The shift turns bytes into units of 1048576, rounded down: 1572864 shows as 1 MB.
      return S::tr("not_enough_space", "Not enough free space") + " (" + name_ + ": " + num(first_ >> 20) + " MB)";
    case Kind::noProgress: return "no bytes received for " + name_;
    case Kind::cancelled: return "cancelled";
  }
  return "cancelled";
}

std::vector<ModelFetch::Segment> ModelFetch::segments(const PhoneModels::Item& item) {
  if (item.parts.empty()) return {Segment{PhoneModels::Part{item.asset, item.size, item.sha256}, 0}};
  std::vector<Segment> out;
  // Running sum of the sizes so far: parts of 100, 50 and 25 bytes get the offsets 0, 100 and 150.
  std::int64_t at = 0;
  for (const PhoneModels::Part& part : item.parts) {
    out.push_back(Segment{part, at});
    at += part.size;
  }
  return out;
}

// Counts within one segment; none means a request without a range. For a segment of 100, skip 40
// and chunk 30 give 40 to 69, chunk 80 gives 40 to 99, and skip 0 with chunk 100 gives none. The
// caller must keep skip below a known segSize, since at 100 the last byte would come out as 99,
// before the first.
std::optional<ModelFetch::Range> ModelFetch::range(std::int64_t segSize, std::int64_t skip, std::int64_t chunk) {
  if (segSize > 0) {
    if (skip == 0 && chunk >= segSize) return std::nullopt;
    // skip + chunk cannot pass segSize's range in practice; saturate rather than wrap.
    std::int64_t end =
        chunk > std::numeric_limits<std::int64_t>::max() - skip ? segSize : std::min(skip + chunk, segSize);
    return Range{skip, end - 1};
  }
  // The size is unknown here, so a resumed request is open-ended: skip 10 becomes "bytes=10-".
  if (skip <= 0) return std::nullopt;
  return Range{skip, std::nullopt};
}

std::string ModelFetch::rangeHeader(std::int64_t start, std::optional<std::int64_t> end) {
  return "bytes=" + num(start) + "-" + (end ? num(*end) : std::string());
}

std::optional<std::int64_t> ModelFetch::contentRangeStart(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string text = trimHorizontal(*header);
  if (text.size() < 5) return std::nullopt;
  std::string unit = text.substr(0, 5);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return std::nullopt;
  text = trimHorizontal(text.substr(5));
  // The leading run of numeric characters, which must be plain ASCII digits.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0, runEnd = 0;
  bool ascii = true;
  while (i < length) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // Characters that are numeric but not ASCII stay in the run so that they spoil it: "4²" gives
    // none and is not read as 4.
    if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
    if (c < '0' || c > '9') ascii = false;
    i = runEnd = next;
  }
  if (runEnd == 0 || !ascii) return std::nullopt;
  std::int64_t v = 0;
  for (std::int32_t k = 0; k < runEnd; ++k) {
    const int d = text[static_cast<std::size_t>(k)] - '0';
    // Tested before multiplying, so v cannot overflow: 9223372036854775807 still passes and one
    // more gives none.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::int64_t ModelFetch::commit(const fs::path& src, const fs::path& into, std::int64_t at, std::int64_t skip,
                                int status, std::optional<std::int64_t> contentRangeStart, const std::string& asset) {
  std::int64_t offset = 0;
  // With at 100 and skip 40, a 206 is written from 140, while a 200 carries the segment from its
  // start and is written from 100. A 206 that comes without a known start is taken to begin at
  // skip.
  if (status == 206) {
    if (contentRangeStart && *contentRangeStart != skip) throw Failure::badRange(asset, skip, *contentRangeStart);
    offset = at + skip;
  } else if (status == 200) {
    offset = at;
  } else {
    throw Failure::http(status, asset);
  }
  const std::string name = into.filename().string();
  const std::int64_t size = PhoneModels::fileSize(into);
  // Writing past the end of a shorter file would leave a hole. A longer one is accepted, because
  // its tail is cut off or the whole file replaced below.
  if (size < offset) throw Failure::gap(name, size, offset);
  fs::create_directories(into.parent_path());

  if (offset == 0) {
    // The rename replaces the old part file in one step, so a landed file that is not there
    // (delivered twice after a crash) leaves the part file as it was.
    std::error_code ec;
    fs::rename(src, into, ec);
    if (ec == std::errc::cross_device_link) {
      // Another volume: a move is a copy there.
      fs::copy_file(src, into, fs::copy_options::overwrite_existing);
      fs::remove(src, ec);
      // The body is already in place, so a source that could not be removed does not count as a
      // failure.
      ec.clear();
    }
    if (ec) throw fs::filesystem_error("moving the download into place", src, into, ec);
    return PhoneModels::fileSize(into);
  }

  // There is no O_CREAT, since the file must already hold the bytes before offset; O_NOFOLLOW
  // refuses a symbolic link in its place.
  int out = ::open(into.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    throw Failure::install(name);
  }
  auto fail = [&](const char* what) {
    // Saved first, because the cleanup calls below can overwrite errno.
    const int error = errno;
    // Nothing past the write offset may stay: the next attempt resumes from it.
    (void)::ftruncate(out, offset);
    ::close(in);
    ::close(out);
    raiseErrno(what, into, error);
  };
  // Drops what lies behind the offset, so the returned position is also the file's length: with
  // offset 140 a file of 160 bytes is cut to 140, and a body of 10 makes it 150.
  if (::ftruncate(out, offset) != 0) fail("cutting the part file to the write offset");
  if (::lseek(out, offset, SEEK_SET) != offset) fail("seeking in the part file");
  const std::int64_t copied = copyAll(in, out);
  if (copied < 0) fail("writing the download into the part file");
  // Flushed before the source is removed, so the downloaded copy goes only after the flush has
  // succeeded. A failed removal is ignored.
  if (::fsync(out) != 0) fail("flushing the part file");
  std::error_code ec;
  fs::remove(src, ec);
  ::close(in);
  ::close(out);
  return offset + copied;
}

std::optional<std::int64_t> ModelFetch::completeAlready(const fs::path& into, std::int64_t at,
                                                        std::optional<std::int64_t> total) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path never counts as a finished file.
  if (!total || ::lstat(into.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Length alone decides, not content: at 100 with a total of 50 needs exactly 150 bytes. The
  // first test keeps the sum from overflowing.
  if (*total > std::numeric_limits<std::int64_t>::max() - at || st.st_size != at + *total) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t ModelFetch::commitInPlace(const fs::path& into, std::int64_t offset, std::int64_t bytes) {
  const std::string name = into.filename().string();
  int fd = ::open(into.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Failure::install(name);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Failure::install(name);
  }
  const std::int64_t end = offset + bytes;
  // With offset 40 and 30 bytes the file must reach at least 70; a shorter one lacks part of the
  // body.
  if (st.st_size < end) {
    ::close(fd);
    throw Failure::gap(name, st.st_size, end);
  }
  // Write-back of the body began while it arrived, so the flush finds little left. (A file that
  // is longer was written further by a later chunk: a landing delivered again after a power cut.)
  if (offset > 0 && ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    raiseErrno("flushing the part file", into, error);
  }
  ::close(fd);
  // A body at offset 0 is neither flushed nor traced here, so a trace always follows a flush that
  // succeeded.
  if (offset > 0 && traceForTesting) traceForTesting("flushed", offset);
  return end;
}

}  // namespace tavro
