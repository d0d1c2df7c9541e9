// Outside input: payloads from the glasses through the JSON reader, and packets through the
// framer's reassembly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Link/Framer.h"
#include "Link/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  std::span<const std::uint8_t> in(data, size);
  auto d = Wire::parse(in);
  (void)Wire::json(d);
  (void)Wire::text(d, "type");
  (void)Wire::integer(d, "seq");

  // The same bytes as a stream of packets: each one prefixed by its length byte.
  static Framer framer;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = data[at++];
    n = std::min(n, size - at);
    (void)framer.accept(in.subspan(at, n));
    at += n;
  }
  return 0;
}
