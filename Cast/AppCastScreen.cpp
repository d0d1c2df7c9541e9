#include "Cast/AppCastScreen.h"

#include "Cast/BroadcastPicker.h"
#include "Cast/CastControl.h"

namespace tavro {

namespace {

std::atomic<unsigned> orientationMask{CastControl::PORTRAIT};
std::atomic<bool> idleDisabled{false};

}  // namespace

bool AppCastScreen::presentReceiver(std::function<void()>) {
  // No window of the interface layer takes a global presentation yet: nothing is shown, and the
  // cast goes on without the viewer.
  return false;
}

void AppCastScreen::dismissReceiver() {}

void AppCastScreen::setOrientations(unsigned mask) {
  orientationMask = mask;
}

void AppCastScreen::setIdleTimerDisabled(bool disabled) {
  idleDisabled = disabled;
}

void AppCastScreen::showBroadcastPicker() {
  BroadcastPicker::show();
}

unsigned AppCastScreen::orientations() {
  return orientationMask;
}

bool AppCastScreen::idleTimerDisabled() {
  return idleDisabled;
}

}  // namespace tavro
