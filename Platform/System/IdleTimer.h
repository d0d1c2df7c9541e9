#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/System/Service.h"

namespace tavro {

class DesktopIdleTimer;

// Whether the screen may dim and lock (start its screen saver) while the user does nothing. A
// screen that must stay visible (the touchpad, a cast being watched) holds it off.
class IdleTimer : public InstalledService<IdleTimer, DesktopIdleTimer> {
 public:
  virtual ~IdleTimer() = default;
  virtual void setDisabled(bool disabled) = 0;
  virtual bool isDisabled() const = 0;
};

// The desktop's screen saver through SDL (effective once a window has started SDL's video).
class DesktopIdleTimer final : public IdleTimer {
 public:
  void setDisabled(bool disabled) override;
  bool isDisabled() const override;

 private:
  mutable std::mutex mutex_;
  bool disabled_ = false;
};

class RecordingIdleTimer final : public IdleTimer {
 public:
  void setDisabled(bool disabled) override;
  bool isDisabled() const override;
  // Every value set, in order.
  std::vector<bool> changes() const;

 private:
  mutable std::mutex mutex_;
  bool disabled_ = false;
  std::vector<bool> changes_;
};

}  // namespace tavro
