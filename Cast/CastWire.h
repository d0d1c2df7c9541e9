#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "Base/Bytes.h"

namespace tavro {

// The framing of a cast's two TCP streams, in both directions. Video: H.264 Annex B, each access
// unit closed by an access-unit delimiter, with an audio-video sync SEI in front of pictures.
// Audio: ADTS frames of AAC LC back to back. Neither stream has a preamble or padding.
namespace CastWire {

inline constexpr std::array<std::uint8_t, 4> startCode{0x00, 0x00, 0x00, 0x01};
// Start code, NAL header 09 (access-unit delimiter), primary_pic_type 7 with the stop bit.
inline constexpr std::array<std::uint8_t, 6> aud{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
// The longest a live video stream goes without a delimiter; after that one goes out alone.
inline constexpr double heartbeatSeconds = 5.0;
inline constexpr int glassesW = 1920;
inline constexpr int glassesH = 1080;
inline constexpr std::array<std::uint8_t, 16> avSyncUuid{'U', 'l', 'v', 'o', 'A', 'v', 'S', 'y',
                                                         'n', 'c', '/', 'v', '1', '.', '0', '!'};
inline constexpr std::array<int, 16> adtsRates{96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                               16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// A picture carries a sync SEI only when the latest audio frame lies within this of it.
inline constexpr std::int64_t SYNC_WINDOW_US = 2'000'000;

// The encoded size of a w x h screen on the glasses: scaled to fit 1920 x 1080, never enlarged,
// each side even and at least 2. A side of 0 or less gives 1920 x 1080.
std::pair<int, int> fit(int w, int h);

// The average bitrate for a picture size and frame rate under a ceiling, at least 2500 kbit/s.
int bitrateKbps(int w, int h, int fps, int ceilingKbps);

// The complete AV-sync SEI NAL unit, start code included, with emulation prevention.
Bytes avSyncSei(std::int64_t videoUs, std::int64_t audioIndex, std::int64_t audioUs);

// Whether a picture at `videoUs` carries the sync SEI for an audio frame captured at `audioUs`.
bool syncApplies(std::int64_t videoUs, std::int64_t audioUs);

// The ADTS sampling_frequency_index of a rate (rounded half away from 0), or none.
std::optional<int> adtsRateIndex(double rate);

// The 7-byte ADTS header (no CRC) of a frame with a payload of `payload` bytes.
std::array<std::uint8_t, 7> adtsHeader(int payload, int rateIndex, int channels);

}  // namespace CastWire

}  // namespace tavro
