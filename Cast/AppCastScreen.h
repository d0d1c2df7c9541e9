#pragma once

#include "Cast/CastPorts.h"

namespace tavro {

// The app's screen as the cast controller uses it: the viewer's presentation, the orientations
// the app allows, the screen saver and the broadcast sheet.
class AppCastScreen final : public CastScreen {
 public:
  bool presentReceiver(std::function<void()> presented) override;
  void dismissReceiver() override;
  void setOrientations(unsigned mask) override;
  void setIdleTimerDisabled(bool disabled) override;
  void showBroadcastPicker() override;
};

}  // namespace tavro
