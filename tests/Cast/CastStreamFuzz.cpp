// Outside input from the glasses: the video port's bytes through the Annex B parser and the
// picture path, the audio port's through the ADTS framer and the AAC decoder, and a datagram
// through the beacon's line reader. The first byte picks how the rest is cut into blocks.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Cast/AnnexBParser.h"
#include "Cast/CastAudioPlayer.h"
#include "Cast/CastBeacon.h"
#include "Cast/CastReceiver.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Video/RecordingVideoSink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64;
  ++data;
  --size;

  static auto record = std::make_shared<ManualAudioOutput::Record>();
  static auto receiver = [] {
    CastReceiver::Options o;
    o.sink = std::make_shared<RecordingVideoSink>();
    o.audioOutput = ManualAudioOutput::factory(record);
    return CastReceiver::make(o);
  }();
  AnnexBParser parser;
  parser.onUnit = [](AnnexBParser::Unit u) { receiver->onQueue([&] { receiver->decode(std::move(u)); }); };
  CastAudioPlayer player(ManualAudioOutput::factory(record));
  for (std::size_t at = 0; at < size; at += block) {
    const std::size_t n = std::min(block, size - at);
    parser.feed(data + at, n);
    player.feed(data + at, n);
    record->complete(record->waitingCount());
  }

  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001);
  (void)CastBeacon::parse(data, size, from);
  return 0;
}
