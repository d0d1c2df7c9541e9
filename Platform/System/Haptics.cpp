/*
 * Carries an impact from the generator a screen holds to the installed backend, while the recorder
 * keeps impacts in order of arrival for tests.
 */
#include "Platform/System/Haptics.h"

#include <algorithm>

namespace tavro {

const char* toString(HapticStyle style) {
  switch (style) {
    case HapticStyle::light: return "light";
    case HapticStyle::medium: return "medium";
    case HapticStyle::heavy: return "heavy";
    case HapticStyle::soft: return "soft";
    case HapticStyle::rigid: return "rigid";
  }
  return "?";
}

void RecordingHaptics::impact(HapticStyle style, double intensity) {
  std::lock_guard lock(mutex_);
  impacts_.push_back({style, intensity});
}

std::vector<RecordingHaptics::Impact> RecordingHaptics::impacts() const {
  std::lock_guard lock(mutex_);
  return impacts_;
}

void RecordingHaptics::clear() {
  std::lock_guard lock(mutex_);
  impacts_.clear();
}

void ImpactFeedback::impactOccurred(double intensity) const {
  // The backend is looked up at each call, so existing generators reach one installed later. An
  // intensity of 1.7 arrives as 1.
  Haptics::shared()->impact(style_, std::clamp(intensity, 0.0, 1.0));
}

}  // namespace tavro
