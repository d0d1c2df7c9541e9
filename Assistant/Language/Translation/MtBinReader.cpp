#include "Assistant/Language/Translation/MtBinReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Utf8Text.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

// Far above any real tokenizer file (the multilingual one is a few MB), and a bound on what a
// stray file makes the app read.
constexpr std::size_t MAX_FILE_BYTES = std::size_t(512) << 20;

}  // namespace

Bytes MtBinReader::readFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw DomainError::noSuchFile(file.string());
  errno = 0;
  std::optional<Bytes> data = readWholeFile(file, MAX_FILE_BYTES);
  if (!data) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
  return std::move(*data);
}

const std::uint8_t* MtBinReader::take(std::int64_t n) {
  if (n < 0 || n > remaining()) throw Failure::truncated(at_);
  const std::uint8_t* p = d_.data() + at_;
  at_ += n;
  return p;
}

Bytes MtBinReader::bytes(std::int64_t n) {
  const std::uint8_t* p = take(n);
  return Bytes(p, p + n);
}

std::int64_t MtBinReader::intValue() {
  const std::uint8_t* p = take(4);
  std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  return static_cast<std::int32_t>(u);
}

std::int64_t MtBinReader::readShort() {
  const std::uint8_t* p = take(2);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

float MtBinReader::floatValue() {
  const std::uint8_t* p = take(4);
  std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  return std::bit_cast<float>(u);
}

std::string MtBinReader::utf8() {
  const std::int64_t start = at_;
  const std::int64_t length = readShort();
  // The text fails where its bytes would start; the field as a whole is one read, so the
  // position goes back to its length.
  if (length < 0 || length > remaining()) {
    const std::int64_t failedAt = at_;
    at_ = start;
    throw Failure::truncated(failedAt);
  }
  const std::uint8_t* p = take(length);
  return Utf8Text::repair(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length)));
}

std::size_t MtBinReader::recordsToReserve(std::int64_t count, std::int64_t smallest) const {
  if (count < 0) throw Failure::truncated(at_);
  return static_cast<std::size_t>(std::min(count, remaining() / std::max<std::int64_t>(smallest, 1)));
}

}  // namespace tavro
