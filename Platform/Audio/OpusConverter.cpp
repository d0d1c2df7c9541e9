/*
 * Decodes Opus packets on demand into a caller's buffer of any size. The base class does the
 * pulling and keeps the surplus of the last packet, while the libopus subclass decodes one packet
 * at a time. The maker checks both formats before it creates a decoder, which the converter then
 * owns.
 */
#include "Platform/Audio/OpusConverter.h"

#include <opus.h>

#include <algorithm>

namespace tavro {

// With room for 500 samples and packets of 320, the second packet gives 180 and leaves 140, which
// open the next call. A capacity of 0 returns OK without asking the source.
OpusConverter::Status OpusConverter::fill(PacketSource& source, std::int16_t* out, std::uint32_t& frames) {
  const std::uint32_t capacity = frames;
  std::uint32_t written = 0;
  auto drain = [&] {
    const std::size_t n = std::min<std::size_t>(decoded_.size() - used_, capacity - written);
    std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(used_), n, out + written);
    used_ += n;
    written += static_cast<std::uint32_t>(n);
  };
  drain();
  while (written < capacity) {
    std::span<const std::uint8_t> packet;
    const Status given = source.nextPacket(packet);
    if (given != OK || packet.empty()) {
      frames = written;
      return given;
    }
    // The loop gets here only with the previous packet fully handed out, so resetting loses
    // nothing.
    used_ = 0;
    const Status st = decodePacket(packet, decoded_);
    if (st != OK) {
      // Drops anything a failed decode left behind, so the next call does not play it.
      decoded_.clear();
      frames = written;
      return st;
    }
    drain();
  }
  frames = written;
  return OK;
}

namespace {

class LibopusConverter final : public OpusConverter {
 public:
  LibopusConverter(OpusDecoder* decoder, const PcmFormat& output)
      : decoder_(decoder), channels_(output.channels), maxFrames_(output.sampleRate * 120 / 1000) {}
  ~LibopusConverter() override { opus_decoder_destroy(decoder_); }

 protected:
  Status decodePacket(std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm) override {
    // Room for the longest packet, since its length is unknown before decoding: 5760 frames at
    // 48000 Hz.
    pcm.resize(static_cast<std::size_t>(maxFrames_ * channels_));
    const int n =
        opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), maxFrames_, 0);
    if (n < 0) {
      pcm.clear();
      return n;
    }
    // libopus counts samples per channel, so 960 stereo frames keep 1920 values.
    pcm.resize(static_cast<std::size_t>(n * channels_));
    return OK;
  }

 private:
  OpusDecoder* decoder_;
  int channels_;
  int maxFrames_;  // the longest Opus packet, 120 ms
};

bool isOpusRate(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

OpusConverterMaker libopusConverters() {
  return [](const OpusStreamFormat& source, const PcmFormat& output,
            OpusConverter::Status& status) -> std::unique_ptr<OpusConverter> {
    if (!isOpusRate(source.sampleRate) || !isOpusRate(output.sampleRate) || source.channels < 1 ||
        source.channels > 2 || output.channels < 1 || output.channels > 2) {
      status = OPUS_BAD_ARG;
      return nullptr;
    }
    int err = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(output.sampleRate, output.channels, &err);
    if (err != OPUS_OK || !decoder) {
      status = err != OPUS_OK ? err : OPUS_ALLOC_FAIL;
      return nullptr;
    }
    status = OpusConverter::OK;
    return std::make_unique<LibopusConverter>(decoder, output);
  };
}

}  // namespace tavro
