/*
 * Owns a mono libopus encoder and turns each frame of samples into one packet. The encoder carries
 * state from frame to frame, so frames belong to one stream and must be encoded in order.
 */
#include "Platform/Audio/OpusPacketEncoder.h"

#include <opus.h>

#include <string>

namespace tavro {

OpusPacketEncoder::OpusPacketEncoder(int sampleRate, int bitrate) {
  int err = OPUS_OK;
  enc_ = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || !enc_) {
    throw std::runtime_error(std::string("no Opus encoder: ") + opus_strerror(err));
  }
  if (const int set = opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate)); set != OPUS_OK) {
    // A constructor that throws gets no destructor call, so the encoder must be released here.
    opus_encoder_destroy(enc_);
    throw std::runtime_error(std::string("Opus bitrate refused: ") + opus_strerror(set));
  }
}

OpusPacketEncoder::~OpusPacketEncoder() {
  opus_encoder_destroy(enc_);
}

std::vector<std::uint8_t> OpusPacketEncoder::encode(std::span<const std::int16_t> frame) {
  // The largest packet libopus writes for one frame.
  std::vector<std::uint8_t> packet(1275);
  const opus_int32 n = opus_encode(enc_, frame.data(), static_cast<int>(frame.size()), packet.data(),
                                   static_cast<opus_int32>(packet.size()));
  // An error or zero result becomes an empty vector.
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return packet;
}

}  // namespace tavro
