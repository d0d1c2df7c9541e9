/*
 * Remembers whether idling is held off and, on the desktop, switches SDL's screen saver to match;
 * the recorder keeps a history instead.
 */
#include "Platform/System/IdleTimer.h"

#include <SDL.h>

namespace tavro {

void DesktopIdleTimer::setDisabled(bool disabled) {
  // Held across the SDL call so that concurrent callers cannot leave the flag and SDL's setting
  // disagreeing.
  std::lock_guard lock(mutex_);
  disabled_ = disabled;
  if (disabled) {
    SDL_DisableScreenSaver();
  } else {
    SDL_EnableScreenSaver();
  }
}

bool DesktopIdleTimer::isDisabled() const {
  std::lock_guard lock(mutex_);
  return disabled_;
}

void RecordingIdleTimer::setDisabled(bool disabled) {
  std::lock_guard lock(mutex_);
  disabled_ = disabled;
  changes_.push_back(disabled);
}

bool RecordingIdleTimer::isDisabled() const {
  std::lock_guard lock(mutex_);
  return disabled_;
}

std::vector<bool> RecordingIdleTimer::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace tavro
