/*
 * Walks the protobuf wire format of a model file to collect its key and value properties, and
 * turns such values into numbers. read loops over the top-level tags with a Reader, which fetches
 * chunks on demand; only length-delimited fields numbered 14 are loaded whole and handed to entry.
 * The resulting dictionary holds repaired UTF-8 text, which intValue and floats interpret later.
 * Damaged structure raises Failure, failed system calls raise std::system_error, and an absent
 * required key raises DomainError.
 */
#include "Assistant/Inference/OnnxMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Utf8Text.h"

namespace tavro {

namespace {

using Failure = OnnxMetadata::Failure;

[[noreturn]] void systemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads the file forward through one cached chunk. Skipping a field only moves the position, so
// passing over a field of any length costs one seek at the next read.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= size_; }

  std::uint8_t byte() {
    // The buffer starts empty, so the first call refills too. After a skip the position may lie
    // outside the buffered range, and a new chunk is then read from there.
    if (pos_ < bufStart_ || pos_ >= bufStart_ + buf_.size()) refill();
    return buf_[static_cast<std::size_t>(pos_++ - bufStart_)];
  }

  // Each byte carries seven bits, lowest group first, and a set top bit means more follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300. A tenth byte that still asks for more is rejected.
  std::uint64_t varint() {
    std::uint64_t result = 0;
    int shift = 0;
    for (;;) {
      std::uint8_t b = byte();
      if (shift < 64) result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return result;
      shift += 7;
      if (shift > 63) throw Failure::truncated("varint");
    }
  }

  void skip(std::uint64_t n) {
    // Compared with the bytes left, because adding a huge n to pos_ could wrap. bytes makes the
    // same test before it reserves, so a damaged length cannot ask for more memory than the file
    // has left.
    if (n > size_ - pos_) throw Failure::truncated("skip " + std::to_string(n) + " at " + std::to_string(pos_));
    pos_ += n;
  }

  std::string bytes(std::uint64_t n) {
    if (n > size_ - pos_) throw Failure::truncated("read " + std::to_string(n) + " at " + std::to_string(pos_));
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  void refill() {
    buf_.resize(OnnxMetadata::CHUNK);
    ssize_t got;
    do {
      got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) systemError("read");
    buf_.resize(static_cast<std::size_t>(got));
    if (got == 0) throw Failure::truncated("eof at " + std::to_string(pos_));
    bufStart_ = pos_;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint64_t bufStart_ = 0;
};

// Closes the descriptor on each way out of read, exceptions included. A copy would close it twice.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// One StringStringEntryProto held in memory.
std::pair<std::string, std::string> entry(const std::string& b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto varint = [&]() {
    std::uint64_t result = 0;
    int shift = 0;
    for (;;) {
      if (i >= n) throw Failure::truncated("entry");
      auto c = static_cast<std::uint8_t>(b[i++]);
      if (shift < 64) result |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return result;
      shift += 7;
    }
  };
  std::string key, value;
  while (i < n) {
    std::uint64_t tag = varint();
    std::uint64_t field = tag >> 3;
    int wire = static_cast<int>(tag & 7);
    switch (wire) {
      case 0: varint(); break;
      case 1: i += 8; break;
      case 5: i += 4; break;
      case 2: {
        std::uint64_t len = varint();
        // varint never leaves i beyond n, so n - i cannot wrap.
        if (len > n - i) throw Failure::truncated("entry string");
        std::string text = Utf8Text::repair(std::string_view(b).substr(i, static_cast<std::size_t>(len)));
        if (field == 1) key = std::move(text);
        if (field == 2) value = std::move(text);
        i += static_cast<std::size_t>(len);
        break;
      }
      default: throw Failure::badWire(wire);
    }
  }
  return {key, value};
}

}  // namespace

Failure Failure::truncated(const std::string& where) {
  return Failure(Kind::truncated, where, 0, "truncated(\"" + where + "\")");
}

Failure Failure::badWire(int wireType) {
  return Failure(Kind::badWire, "", wireType, "badWire(" + std::to_string(wireType) + ")");
}

OnnxMetadata::Dict OnnxMetadata::read(const std::filesystem::path& path) {
  // Not blocking, and looked at before it is read: a FIFO would wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) systemError("open " + path.string());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) systemError("stat " + path.string());
  if (!S_ISREG(st.st_mode)) throw DomainError::notARegularFile(path.string());
  off_t end = ::lseek(file.fd, 0, SEEK_END);
  if (end < 0) systemError("seek " + path.string());
  if (::lseek(file.fd, 0, SEEK_SET) < 0) systemError("seek " + path.string());
  Reader r(file.fd, static_cast<std::uint64_t>(end));
  Dict result;
  while (!r.atEnd()) {
    std::uint64_t tag = r.varint();
    // The low three bits are the wire type and the rest is the field number: 0x72 is 114, so field
    // 14 with wire type 2.
    std::uint64_t field = tag >> 3;
    int wire = static_cast<int>(tag & 7);
    switch (wire) {
      case 0: r.varint(); break;
      case 1: r.skip(8); break;
      case 5: r.skip(4); break;
      case 2: {
        std::uint64_t len = r.varint();
        if (field == 14) {
          auto [key, value] = entry(r.bytes(len));
          // A key that occurs twice keeps its last value.
          result[key] = value;
        } else {
          r.skip(len);
        }
        break;
      }
      default: throw Failure::badWire(wire);
    }
  }
  return result;
}

std::optional<std::int64_t> OnnxMetadata::parseInt(const std::string& raw) {
  std::string text = Utf8Text::trimBlankSpace(raw);
  const char* p = text.data();
  const char* e = p + text.size();
  if (p != e && *p == '+') {
    // from_chars takes a minus sign but no plus, so the plus is stepped over here. The digit test
    // stops "+-5" from being read as -5.
    ++p;
    if (p == e || *p < '0' || *p > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(p, e, v);
  // The whole text must be used up: "12 ms" is refused, and so are an empty text and a number
  // beyond 64 bits.
  if (ec != std::errc() || end != e) return std::nullopt;
  return v;
}

std::int64_t OnnxMetadata::intValue(const Dict& meta, const std::string& key) {
  auto it = meta.find(key);
  std::optional<std::int64_t> v = it == meta.end() ? std::nullopt : parseInt(it->second);
  // A value that is present but not a whole number ends in this error too.
  if (!v) throw DomainError(DOMAIN, 1, "metadata '" + key + "' missing");
  return *v;
}

std::int64_t OnnxMetadata::intValue(const Dict& meta, const std::string& key, std::int64_t fallback) {
  auto it = meta.find(key);
  std::optional<std::int64_t> v = it == meta.end() ? std::nullopt : parseInt(it->second);
  return v.value_or(fallback);
}

std::vector<float> OnnxMetadata::floats(const Dict& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end()) throw DomainError(DOMAIN, 1, "metadata '" + key + "' missing");
  std::vector<float> out;
  const std::string& value = it->second;
  std::size_t start = 0;
  // An empty value still runs once, with an empty part that adds nothing. "1, x,,2" gives 1 and 2,
  // so positions in the result need not match positions in the text.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string part = Utf8Text::trimBlankSpace(std::string_view(value).substr(start, comma - start));
    // Decimal notation only: strtof alone would also take hexadecimal, "inf" and "nan".
    bool decimal = !part.empty() && part.find_first_not_of("0123456789+-.eE") == std::string::npos;
    if (decimal) {
      char* end = nullptr;
      errno = 0;
      float f = std::strtof(part.c_str(), &end);
      // "1e" is dropped because strtof stops before the e, and "1e99" because it overflows a float
      // to infinity.
      if (end == part.c_str() + part.size() && std::isfinite(f)) out.push_back(f);
    }
    start = comma + 1;
  }
  return out;
}

std::optional<std::int64_t> OnnxMetadata::intValue(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and those above
  // INT64_MAX must not reach the signed read.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // The bounds are -2^63 and 2^63. The upper one is excluded because INT64_MAX itself has no
    // exact double, and converting 2^63 would be undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace tavro
