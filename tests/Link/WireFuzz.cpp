// Outside input: payloads from the glasses through the JSON reader, and packets through the
// framer's reassembly. A payload that reads as an object writes back as JSON that reads as the
// same object; the framer hands on no message larger than its limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "Link/Framer.h"
#include "Link/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  using fuzz::check;
  std::span<const std::uint8_t> in(data, size);
  auto d = Wire::parse(in);
  check(d.is_object(), "a payload reads as an object, empty when it is none");
  const Bytes written = Wire::json(d);
  // Numbers JSON cannot write (1e400 reads as infinity) make the writer give the empty object.
  if (written != Bytes{'{', '}'}) check(Wire::parse(written) == d, "what the writer wrote reads back the same");
  (void)Wire::text(d, "type");
  (void)Wire::integer(d, "seq");

  // The same bytes as a stream of packets: each one prefixed by its length byte.
  static Framer framer;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = data[at++];
    n = std::min(n, size - at);
    if (auto m = framer.accept(in.subspan(at, n))) {
      check(m->payload.size() <= Framer::maxMessageBytes, "no message is larger than the framer's limit");
    }
    at += n;
  }
  return 0;
}
