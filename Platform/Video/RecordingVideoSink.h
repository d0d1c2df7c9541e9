#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Video/DisplayLayer.h"

namespace tavro {

// A sink that keeps the latest picture and what it was asked to do: the stand-in for a screen in
// tests and tools. Thread-safe.
class RecordingVideoSink final : public VideoSink {
 public:
  void show(DecodedPicture picture) override;
  void clear() override;

  std::uint64_t shown() const;
  std::uint64_t clears() const;
  // The latest picture, none after a clear.
  std::optional<DecodedPicture> latest() const;
  // The size of every picture shown, in order.
  std::vector<std::pair<int, int>> sizes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<DecodedPicture> latest_;
  std::vector<std::pair<int, int>> sizes_;
  std::uint64_t shown_ = 0;
  std::uint64_t clears_ = 0;
};

}  // namespace tavro
