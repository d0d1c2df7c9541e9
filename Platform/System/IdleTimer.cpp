#include "Platform/System/IdleTimer.h"

#include <SDL.h>

#include "Platform/System/Service.h"

namespace tavro {

namespace {

ServiceSlot<IdleTimer>& slot() {
  static ServiceSlot<IdleTimer> s([] { return std::make_shared<DesktopIdleTimer>(); });
  return s;
}

}  // namespace

std::shared_ptr<IdleTimer> IdleTimer::shared() {
  return slot().get();
}

std::shared_ptr<IdleTimer> IdleTimer::install(std::shared_ptr<IdleTimer> backend) {
  return slot().install(std::move(backend));
}

void DesktopIdleTimer::setDisabled(bool disabled) {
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
