#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

// A streaming SHA-256 (FIPS 180-4) of our own, beside the OpenSSL one the catalogue verifies with.
// One value hashes one message: finalize does not reset it.
struct SHA256Fallback {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<std::uint8_t> buf;  // fewer than 64 bytes between calls
  std::uint64_t len = 0;

  void update(std::span<const std::uint8_t> data);
  // The 32 digest bytes.
  std::vector<std::uint8_t> finalize();

 private:
  void block(const std::uint8_t* p);
};

}  // namespace tavro
