/*
 * Scans for start codes and strips escape bytes, returning copies that do not depend on the input.
 */
#include "Platform/Video/NalUnits.h"

namespace tavro {

std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> out;
  if (!data) return out;
  // The largest size_t marks that no start code has been seen, so bytes before the first one are
  // dropped.
  std::size_t i = 0, start = std::size_t(-1);
  auto close = [&](std::size_t end) {
    if (start == std::size_t(-1)) return;
    // Trailing zeros belong to the next start code, not to this unit.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) out.emplace_back(data + start, data + end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  close(size);
  return out;
}

Bytes rbspOf(const Bytes& nal) {
  Bytes rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    // 67 00 00 03 01 gives 00 00 01: the 03 is dropped and the zero count restarts.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}

}  // namespace tavro
