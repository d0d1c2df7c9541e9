/*
 * Reads and writes 16-bit PCM WAV files, and turns a file into mono samples at a wanted rate.
 * Reading walks the chunks of the file held in memory, takes the format from one and stops at the
 * first sound data, so the format has to come earlier. Writing checks that the sizes fit the
 * header's fields before it builds the whole file in memory. The mono reader builds on the plain
 * one and goes through float samples and the resampler only when rate or channels differ.
 */
#include "Platform/Audio/WavFile.h"

#include <cstring>

#include "Platform/Audio/AudioResampler.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// WAV numbers are stored low byte first whatever the machine's order: 44100 (0xAC44) goes out as
// 44 AC 00 00.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putTag(Bytes& b, const char* tag) {
  b.insert(b.end(), tag, tag + 4);
}

}  // namespace

std::optional<WavAudio> readWav(const std::filesystem::path& path, std::string* why) {
  auto refuse = [why](std::string cause) -> std::optional<WavAudio> {
    if (why) *why = std::move(cause);
    return std::nullopt;
  };
  auto data = readWholeFile(path, 512u << 20);
  if (!data) return refuse("cannot be read");
  if (data->size() < 12) return refuse("too short for a WAV header");
  const std::uint8_t* p = data->data();
  if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return refuse("not a RIFF WAVE file");

  WavAudio out;
  bool haveFormat = false;
  std::size_t pos = 12;
  // A chunk starts with a 4-byte tag and a 4-byte size, so fewer than 8 bytes left end the walk.
  while (pos + 8 <= data->size()) {
    const std::uint32_t size = le32(p + pos + 4);
    const std::size_t body = pos + 8;
    // Comparing with the bytes left, instead of adding `size` to the position, cannot overflow;
    // the loop condition keeps the subtraction from going below zero.
    if (size > data->size() - body) return refuse("a chunk runs past the end of the file");
    if (std::memcmp(p + pos, "fmt ", 4) == 0) {
      if (size < 16) return refuse("format chunk too short");
      const std::uint16_t format = le16(p + body);
      const std::uint16_t channels = le16(p + body + 2);
      const std::uint32_t rate = le32(p + body + 4);
      const std::uint16_t bits = le16(p + body + 14);
      if (format != 1 || bits != 16) return refuse("not 16-bit PCM");
      if (channels < 1) return refuse("no channels");
      if (rate < WAV_MIN_RATE || rate > WAV_MAX_RATE) {
        return refuse("sample rate " + std::to_string(rate) + " Hz is outside " + std::to_string(WAV_MIN_RATE) + "-" +
                      std::to_string(WAV_MAX_RATE) + " Hz");
      }
      // A frame must fit the header's 16-bit block size and a second its 32-bit byte rate.
      if (std::uint32_t(channels) * 2 > 0xFFFF || std::uint64_t(rate) * channels * 2 > 0xFFFFFFFF) {
        // At 8000 Hz, 32767 channels make a frame of 65534 bytes and pass, while 32768 make 65536
        // and are refused. At 384000 Hz the byte rate is the tighter limit, with 5592 channels the
        // most that fit.
        return refuse(std::to_string(channels) + " channels at " + std::to_string(rate) +
                      " Hz do not fit a WAV header");
      }
      out.channels = channels;
      out.sampleRate = static_cast<int>(rate);
      haveFormat = true;
    } else if (std::memcmp(p + pos, "data", 4) == 0) {
      if (!haveFormat) return refuse("sound data before the format chunk");
      // An odd last byte is dropped: 5 bytes of sound give 2 samples.
      out.samples.resize(size / 2);
      for (std::size_t i = 0; i < out.samples.size(); ++i) {
        out.samples[i] = static_cast<std::int16_t>(le16(p + body + 2 * i));
      }
      return out;
    }
    pos = body + size + (size & 1);  // chunks are padded to an even length
  }
  return refuse(haveFormat ? "no sound data" : "no format chunk");
}

bool writeWav(const std::filesystem::path& path, const WavAudio& audio) {
  if (audio.channels < 1 || audio.channels > 0xFFFF || audio.sampleRate <= 0) return false;
  const std::uint64_t byteRate = std::uint64_t(audio.sampleRate) * std::uint64_t(audio.channels) * 2;
  if (byteRate > 0xFFFFFFFFull) return false;
  const std::uint64_t dataBytes = audio.samples.size() * 2;
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
  // chunk header, 36 in all, plus the sound.
  if (dataBytes > 0xFFFFFFFFull - 36) return false;
  Bytes b;
  b.reserve(44 + dataBytes);
  putTag(b, "RIFF");
  put32(b, static_cast<std::uint32_t>(36 + dataBytes));
  putTag(b, "WAVE");
  putTag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);
  put16(b, static_cast<std::uint16_t>(audio.channels));
  put32(b, static_cast<std::uint32_t>(audio.sampleRate));
  put32(b, static_cast<std::uint32_t>(byteRate));
  put16(b, static_cast<std::uint16_t>(audio.channels * 2));
  put16(b, 16);
  putTag(b, "data");
  // Two bytes a sample keep this size even, so no padding byte has to follow the data.
  put32(b, static_cast<std::uint32_t>(dataBytes));
  for (std::int16_t s : audio.samples) put16(b, static_cast<std::uint16_t>(s));
  return writeFileAtomically(path, b);
}

std::optional<std::vector<std::int16_t>> readMonoWav(const std::filesystem::path& path, int rate, std::string* why) {
  std::optional<WavAudio> wav = readWav(path, why);
  if (!wav) return std::nullopt;
  // Samples that already fit are moved out as they are, without a trip through float.
  if (wav->sampleRate == rate && wav->channels == 1) return std::move(wav->samples);
  AudioBuffer buffer;
  buffer.format = AudioFormat{static_cast<double>(wav->sampleRate), wav->channels, {}};
  buffer.samples.reserve(wav->samples.size());
  for (std::int16_t s : wav->samples) buffer.samples.push_back(static_cast<float>(s) / 32768.0f);
  std::unique_ptr<AudioResampler> resampler = AudioResampler::make(buffer.format, rate);
  if (!resampler) {
    if (why) *why = "cannot be resampled to " + std::to_string(rate) + " Hz";
    return std::nullopt;
  }
  const std::uint64_t frames = buffer.frames();
  // Room for the resampled length plus 64 spare samples: 48000 frames at 48000 Hz taken to 16000
  // Hz get 16064. The 64-bit product keeps long files from overflowing, and the resize below cuts
  // the result to what was converted.
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames * static_cast<std::uint64_t>(rate) /
                                                         static_cast<std::uint64_t>(wav->sampleRate)) +
                                64);
  const int n = resampler->convert(buffer, out.data(), static_cast<std::uint32_t>(out.size()));
  if (n < 0) {
    if (why) *why = "cannot be resampled to " + std::to_string(rate) + " Hz";
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tavro
