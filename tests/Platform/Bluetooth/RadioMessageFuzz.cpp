// Outside input: what another process writes on the radio's socket, read as a stream of frames
// and as one bare message. A message that decodes must encode back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Platform/Bluetooth/RadioMessage.h"
#include "Platform/Bluetooth/RadioSocket.h"

namespace {

void decodeAndCheck(std::span<const std::uint8_t> bytes) {
  using namespace tavro;
  auto m = RadioMessage::decode(bytes);
  if (!m) return;
  if (!m->inRange()) std::abort();
  auto again = RadioMessage::decode(m->encode());
  if (!again || !(*again == *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  std::span<const std::uint8_t> in(data, size);
  decodeAndCheck(in);
  // The same bytes as the stream a socket carries: length headers and bodies until one is bad.
  for (std::size_t at = 0; at + 4 <= size;) {
    auto length = RadioSocket::frameLength(in.subspan(at).first<4>());
    if (!length || *length > size - at - 4) break;
    decodeAndCheck(in.subspan(at + 4, *length));
    at += 4 + *length;
  }
  return 0;
}
