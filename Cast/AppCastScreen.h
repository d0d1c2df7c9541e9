#pragma once

#include <atomic>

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

  // The orientation mask the app reports for its windows (portrait at start). A desktop window
  // turns with its own size: there is no scene to ask for a geometry update.
  static unsigned orientations();
};

}  // namespace tavro
