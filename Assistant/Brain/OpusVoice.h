#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "Platform/Audio/OpusConverter.h"

namespace tavro {

// The glasses' voice stream: its constants, and the decoder that turns one Opus packet at a time
// into 16 kHz mono signed 16-bit samples for the segmenter.
struct OpusVoice {
  static constexpr int RATE = 16000;
  static constexpr int FRAME = 320;
  static constexpr int BITRATE = 24000;
  // Samples at Opus's 48 kHz reference rate (80 ms) that start every stream and are dropped.
  static constexpr int PRE_SKIP = 3840;

  // No converter could be made; `status()` is the last failure.
  class DecoderError : public std::runtime_error {
   public:
    explicit DecoderError(OpusConverter::Status status);
    OpusConverter::Status status() const { return status_; }

   private:
    OpusConverter::Status status_;
  };

  // Not thread-safe: one caller at a time (the assistant's Bluetooth queue).
  class Decoder final : private OpusConverter::PacketSource {
   public:
    static constexpr std::uint32_t OUT_CAP = 4096;
    // The input callback's "nothing more" status: the characters z, m, o, r as a big-endian code.
    static constexpr OpusConverter::Status NO_MORE_DATA = 0x7A6D6F72;
    static constexpr int INITIAL_SKIP = PRE_SKIP * RATE / 48000;

    // Tries a 16 kHz stream, then a 48 kHz one; throws DecoderError when neither can be made.
    explicit Decoder(const OpusConverterMaker& maker = libopusConverters());
    ~Decoder() override;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one whole raw packet; the stream's first INITIAL_SKIP samples are taken out.
    std::vector<std::int16_t> feed(std::span<const std::uint8_t> packet);
    // Later feeds return nothing. Harmless when repeated.
    void close();

    int sourceRate() const { return sourceRate_; }
    int skip() const { return skip_; }
    int errors() const { return errors_; }

   private:
    OpusConverter::Status nextPacket(std::span<const std::uint8_t>& packet) override;

    std::unique_ptr<OpusConverter> conv_;
    std::span<const std::uint8_t> inBuf_;  // the packet being decoded, only during feed
    bool fed_ = true;
    std::unique_ptr<std::int16_t[]> outBuf_;
    int sourceRate_ = 0;
    int skip_ = INITIAL_SKIP;
    int errors_ = 0;
  };
};

}  // namespace tavro
