#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tavro {

// The Opus stream a converter is made for: its nominal rate and packet length, one channel.
struct OpusStreamFormat {
  int sampleRate = 16000;
  int framesPerPacket = 320;
  int channels = 1;
};

// The output a converter produces: packed signed 16-bit samples.
struct PcmFormat {
  int sampleRate = 16000;
  int channels = 1;
};

// Turns raw Opus packets (no container, no length prefix) into signed 16-bit samples. Like the
// platform converters the assistant was first written against, it pulls its input: `fill` asks a
// `PacketSource` for packets until the output buffer is full or the source has nothing more, and
// samples that did not fit are kept for the next call. Destroying the converter disposes of it.
class OpusConverter {
 public:
  using Status = std::int32_t;
  static constexpr Status OK = 0;

  class PacketSource {
   public:
    virtual ~PacketSource() = default;
    // Hands over one packet (returns OK and sets `packet`), or says there is none now: returns
    // a status other than OK, or OK with an empty `packet`, and the fill ends with that status.
    virtual Status nextPacket(std::span<const std::uint8_t>& packet) = 0;
  };

  virtual ~OpusConverter() = default;

  // Writes at most `frames` samples at `out` and sets `frames` to the number written. Returns OK
  // when the buffer came back full, the source's status when the source ran dry first, or the
  // decoder's (negative) status when a packet would not decode; samples written before a failure
  // stay in the buffer.
  Status fill(PacketSource& source, std::int16_t* out, std::uint32_t& frames);

 protected:
  // Decodes one whole packet into `pcm` (resized to the samples decoded); OK or a failure status.
  virtual Status decodePacket(std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm) = 0;

 private:
  std::vector<std::int16_t> decoded_;
  std::size_t used_ = 0;  // samples of `decoded_` already handed out
};

// Makes a converter for `source` to `output`, or none with the failure in `status`.
using OpusConverterMaker = std::function<std::unique_ptr<OpusConverter>(
    const OpusStreamFormat& source, const PcmFormat& output, OpusConverter::Status& status)>;

// libopus behind the converter operations. It accepts the Opus rates (8, 12, 16, 24 and 48 kHz)
// and decodes straight to the output rate, which libopus does for any stream.
OpusConverterMaker libopusConverters();

}  // namespace tavro
