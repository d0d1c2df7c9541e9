#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/PcmBuffer.h"

namespace tavro {

// An output engine with one player: started for one PCM format, it plays the buffers scheduled
// on it one after another. A buffer's completion runs once it has been played, or when the
// engine stops before that, on the engine's own audio thread.
class AudioOutput {
 public:
  using Completion = std::function<void()>;
  using Factory = std::function<std::unique_ptr<AudioOutput>()>;

  virtual ~AudioOutput() = default;
  // False with the reason when the engine cannot start.
  virtual bool start(const PcmFormat& format, std::string* why) = 0;
  virtual void schedule(PcmBuffer buffer, Completion played) = 0;
  // Stops playing; the completions of buffers not played run now. Harmless when not started.
  virtual void stop() = 0;

  // The machine's sound output through SDL2 (SDL_AUDIODRIVER chooses the driver: "disk" writes
  // to SDL_DISKAUDIOFILE, "dummy" plays into nothing).
  static std::unique_ptr<AudioOutput> system();
};

// An output for tests: it keeps what is scheduled and plays nothing until told to, so a test
// completes buffers by hand. Several engines made by one factory share the record.
class ManualAudioOutput final : public AudioOutput {
 public:
  struct Record {
    mutable std::mutex mutex;
    std::vector<PcmFormat> started;
    std::vector<PcmBuffer> scheduled;
    std::vector<Completion> waiting;  // completions not yet run, oldest first
    int stops = 0;
    std::string refuse;  // non-empty: `start` fails with this reason

    // Runs the completions of the `n` oldest waiting buffers (on the calling thread).
    void complete(std::size_t n = 1);
    std::size_t waitingCount() const;
  };

  explicit ManualAudioOutput(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~ManualAudioOutput() override { stop(); }
  static Factory factory(std::shared_ptr<Record> record);

  bool start(const PcmFormat& format, std::string* why) override;
  void schedule(PcmBuffer buffer, Completion played) override;
  void stop() override;

 private:
  std::shared_ptr<Record> record_;
  bool running_ = false;
};

}  // namespace tavro
