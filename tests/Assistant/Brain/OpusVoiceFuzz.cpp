// Outside input: voice packets from the glasses, each AUDIO payload after its 4-byte header.
// The input is cut into packets by a length byte before each.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Assistant/Brain/OpusVoice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::OpusVoice::Decoder decoder;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = data[at++];
    n = std::min(n, size - at);
    const auto out = decoder.feed(std::span<const std::uint8_t>(data + at, n));
    if (out.size() > 5760) __builtin_trap();  // one packet is at most 120 ms
    at += n;
  }
  return 0;
}
