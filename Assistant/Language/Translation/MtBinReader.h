#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// Reads the big-endian fields of the translators' tokenizer files (MTOK and NTOK): 16- and 32-bit
// two's-complement integers, IEEE single-precision floats and texts of a 16-bit byte count and
// UTF-8 bytes. Reading past the end is its one failure; a failed read leaves the position as it
// was.
class MtBinReader final {
 public:
  // The read that did not fit, by the position it started at. Its text is "truncated(<at>)".
  class Failure final : public std::runtime_error {
   public:
    enum class Case { truncated };
    static Failure truncated(std::int64_t at) { return Failure(Case::truncated, at); }
    Case kind() const { return kind_; }
    std::int64_t position() const { return position_; }

   private:
    Failure(Case kind, std::int64_t at)
        : std::runtime_error("truncated(" + std::to_string(at) + ")"), kind_(kind), position_(at) {}
    Case kind_;
    std::int64_t position_;
  };

  // The whole file. A missing file is DomainError::noSuchFile(path); another read failure is a
  // std::system_error.
  static Bytes readFile(const std::filesystem::path& file);

  explicit MtBinReader(Bytes data) : d_(std::move(data)) {}

  Bytes bytes(std::int64_t n);
  std::int64_t intValue();
  std::int64_t readShort();
  float floatValue();
  // A 16-bit byte count, then that many bytes of UTF-8 (ill-formed sequences become U+FFFD). A
  // negative count fails at the position just after it.
  std::string utf8();

  std::int64_t at() const { return at_; }
  std::int64_t remaining() const { return static_cast<std::int64_t>(d_.size()) - at_; }

  // Before reading `count` records of at least `smallest` bytes each: a negative count fails
  // here, where its first record would start, and the room worth reserving is what the bytes
  // left can hold at most, so a huge count in a short file costs nothing before it runs out.
  std::size_t recordsToReserve(std::int64_t count, std::int64_t smallest) const;

 private:
  const std::uint8_t* take(std::int64_t n);

  Bytes d_;
  std::int64_t at_ = 0;
};

}  // namespace tavro
