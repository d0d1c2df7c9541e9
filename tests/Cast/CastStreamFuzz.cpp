// Outside input from the glasses: the video port's bytes through the Annex B parser and the
// picture path, the audio port's through the ADTS framer and the AAC decoder, and a datagram
// through the beacon's line reader. The first byte picks how the rest is cut into blocks. What
// must hold: every access unit holds only coded slices, is key exactly when one is an IDR slice
// and carries parameter sets of their own types; the audio framer never keeps a whole frame's
// worth; an ANNOUNCE names its sender's address. And the ADTS header the broadcast writes reads
// back in the player: a frame made with it (its size, rate and channels taken from the input)
// is consumed whole and sets the sound up at its rate and channel count.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Base/Utf8.h"
#include "Cast/AnnexBParser.h"
#include "Cast/CastAudioPlayer.h"
#include "Cast/CastBeacon.h"
#include "Cast/CastReceiver.h"
#include "Cast/CastWire.h"
#include "FuzzSupport.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/System/SystemLog.h"
#include "Platform/Video/RecordingVideoSink.h"

namespace {

using namespace tavro;
using fuzz::check;

int nalType(const Bytes& nal) {
  return nal.empty() ? -1 : nal[0] & 0x1F;
}

void checkUnit(const AnnexBParser::Unit& u) {
  bool idr = false;
  for (const Bytes& nal : u.nals) {
    check(nalType(nal) == 1 || nalType(nal) == 5, "a unit holds coded slices only");
    check(nal.back() != 0, "trailing zero bytes are removed");
    idr = idr || nalType(nal) == 5;
  }
  check(u.key == idr, "a unit is key exactly when it holds an IDR slice");
  check(!u.sps || nalType(*u.sps) == 7, "the SPS is an SPS");
  check(!u.pps || nalType(*u.pps) == 8, "the PPS is a PPS");
}

// The writer's header in front of the input's bytes, into a player of its own.
void adtsRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const int payload = 1 + ((data[0] << 8 | data[1]) % 8184);  // the header and payload stay below 8192
  const int rateIndex = data[2] % 13;                         // the indices with a rate
  const int channels = 1 + data[3] % 7;
  const auto header = CastWire::adtsHeader(payload, rateIndex, channels);
  Bytes frame(header.begin(), header.end());
  for (int i = 0; i < payload; ++i) frame.push_back(size > 4 ? data[4 + static_cast<std::size_t>(i) % (size - 4)] : 0);

  auto record = std::make_shared<ManualAudioOutput::Record>();
  CastAudioPlayer player(ManualAudioOutput::factory(record));
  player.feed(frame);
  check(player.buffered() == 0, "a frame with the writer's header is consumed whole");
  std::lock_guard lock(record->mutex);
  if (!record->started.empty()) {
    const PcmFormat& f = record->started.back();
    check(f.sampleRate == CastWire::adtsRates[static_cast<std::size_t>(rateIndex)] &&
              f.channels == (channels == 7 ? 8 : channels),
          "the sound is set up at the header's rate and channels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SystemLog::setSinkForTesting([](auto&&...) {}), true);
  (void)quiet;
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
  parser.onUnit = [](AnnexBParser::Unit u) {
    checkUnit(u);
    receiver->onQueue([&] { receiver->decode(std::move(u)); });
  };
  CastAudioPlayer player(ManualAudioOutput::factory(record));
  for (std::size_t at = 0; at < size; at += block) {
    const std::size_t n = std::min(block, size - at);
    parser.feed(data + at, n);
    player.feed(data + at, n);
    check(player.buffered() < 8192, "the audio framer keeps less than a frame's most");
    record->complete(record->waitingCount());
  }

  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001);
  if (auto peer = CastBeacon::parse(data, size, from)) {
    check(peer->host == "10.0.0.1", "an ANNOUNCE names its sender's address, whatever its text says");
    check(Utf8::isValid(peer->name), "the glasses' name is UTF-8");
  }
  adtsRoundTrip(data, size);
  return 0;
}
