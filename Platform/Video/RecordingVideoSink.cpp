/*
 * Records under one mutex what is shown and cleared; the getters hand out copies, so a caller
 * never holds a reference into state that show() may change.
 */
#include "Platform/Video/RecordingVideoSink.h"

namespace tavro {

void RecordingVideoSink::show(DecodedPicture picture) {
  std::lock_guard lock(mutex_);
  ++shown_;
  sizes_.emplace_back(picture.width, picture.height);
  latest_ = std::move(picture);
}

void RecordingVideoSink::clear() {
  std::lock_guard lock(mutex_);
  ++clears_;
  // Only the picture goes: shown_ and sizes_ keep counting across clears.
  latest_.reset();
}

std::uint64_t RecordingVideoSink::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::uint64_t RecordingVideoSink::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

std::optional<DecodedPicture> RecordingVideoSink::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::vector<std::pair<int, int>> RecordingVideoSink::sizes() const {
  std::lock_guard lock(mutex_);
  return sizes_;
}

}  // namespace tavro
