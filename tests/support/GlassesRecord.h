/*
 * Turns a recorded file into framer messages in file order, giving an empty list when reading it
 * yields nothing.
 */
#pragma once

#include <filesystem>
#include <vector>

#include "Base/Bytes.h"
#include "Link/Framer.h"
#include "Platform/Storage/Files.h"

namespace tavro::test {

// Reads the records ulvo-glasses-sim --record writes: type, 32-bit big-endian length, payload.
inline std::vector<Framer::Message> readGlassesRecord(const std::filesystem::path& file) {
  std::vector<Framer::Message> out;
  auto bytes = readWholeFile(file, 64u << 20).value_or(Bytes{});
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    std::size_t n = *readBE<std::uint32_t>(bytes, static_cast<std::ptrdiff_t>(at + 1));
    // A last record cut off in the middle is dropped: with 3 payload bytes announced a record
    // takes 8 bytes, so 7 left end the loop.
    if (at + 5 + n > bytes.size()) break;
    out.push_back({bytes[at], Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + n))});
    at += 5 + n;
  }
  return out;
}

}  // namespace tavro::test
