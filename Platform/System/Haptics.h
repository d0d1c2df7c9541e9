#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/System/Service.h"

namespace tavro {

enum class HapticStyle { light, medium, heavy, soft, rigid };
const char* toString(HapticStyle style);

class DesktopHaptics;

// Tactile feedback. The desktop has no motor, so its backend feels nothing; tests install the
// recorder and read what the screens asked for.
class Haptics : public InstalledService<Haptics, DesktopHaptics> {
 public:
  virtual ~Haptics() = default;
  // `intensity` from 0 to 1 (1 is the style's full strength).
  virtual void impact(HapticStyle style, double intensity) = 0;
};

class DesktopHaptics final : public Haptics {
 public:
  void impact(HapticStyle, double) override {}
};

class RecordingHaptics final : public Haptics {
 public:
  struct Impact {
    HapticStyle style;
    double intensity;
    friend bool operator==(const Impact&, const Impact&) = default;
  };
  void impact(HapticStyle style, double intensity) override;
  std::vector<Impact> impacts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Impact> impacts_;
};

// An impact generator of one style, as the screens make them: `impactOccurred()` at the default
// intensity (1), or at the intensity given.
class ImpactFeedback {
 public:
  explicit ImpactFeedback(HapticStyle style = HapticStyle::medium) : style_(style) {}
  void impactOccurred(double intensity = 1.0) const;

 private:
  HapticStyle style_;
};

}  // namespace tavro
