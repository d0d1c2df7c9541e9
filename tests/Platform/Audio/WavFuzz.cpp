// Outside input: WAV files a user hands the simulator to speak, the broadcast extension to loop
// and the scripted microphone to play. An accepted file has a usable rate, whole channels and no
// more samples than its bytes hold; it writes back to the same sound; mono at 16 kHz is never
// longer than the resampled length. A refusal names its cause in one line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "FuzzSupport.h"
#include "Platform/Audio/WavFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  using fuzz::check;
  const auto path = fuzz::writeScratch("in.wav", {data, size});

  std::string why;
  const std::optional<WavAudio> wav = readWav(path, &why);
  if (!wav) {
    check(fuzz::oneLine(why), "a refused file names its cause in one line");
    check(!readMonoWav(path, 16000), "what readWav refuses readMonoWav refuses");
    return 0;
  }
  check(wav->sampleRate >= WAV_MIN_RATE && wav->sampleRate <= WAV_MAX_RATE, "the rate lies in the usable range");
  check(wav->channels >= 1 && wav->channels <= 0xFFFF, "the channels fit the header's field");
  check(wav->samples.size() * 2 <= size, "no more samples than the file's bytes");

  const auto again = fuzz::scratch() / "again.wav";
  check(writeWav(again, *wav), "an accepted sound writes");
  const std::optional<WavAudio> back = readWav(again);
  check(back && back->sampleRate == wav->sampleRate && back->channels == wav->channels && back->samples == wav->samples,
        "what it wrote reads back as the same sound");

  why.clear();
  const auto mono = readMonoWav(path, 16000, &why);
  if (!mono) {
    check(fuzz::oneLine(why), "a file that does not resample names its cause");
    return 0;
  }
  const std::uint64_t frames = wav->samples.size() / static_cast<std::size_t>(wav->channels);
  check(mono->size() <= frames * 16000 / static_cast<std::uint64_t>(wav->sampleRate) + 64,
        "mono at 16 kHz is no longer than the resampled length");
  return 0;
}
