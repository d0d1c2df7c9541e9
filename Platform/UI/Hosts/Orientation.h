#pragma once

#include "Platform/Observe/Subject.h"

namespace tavro::ui {

// The orientations the app's windows may take, as the phone's mask counts them. Whoever shows
// something that reads well sideways (the glasses' screen full screen) allows landscape and takes
// it back afterwards; the windows read the mask again at each change, and one that stands
// sideways when landscape is taken away turns back to portrait. Main thread only.
class SupportedOrientations {
 public:
  static constexpr unsigned portrait = 2;
  static constexpr unsigned portraitUpsideDown = 4;
  static constexpr unsigned landscapeRight = 8;
  static constexpr unsigned landscapeLeft = 16;
  static constexpr unsigned landscape = landscapeLeft | landscapeRight;
  // Portrait and both landscapes: everything but upside down.
  static constexpr unsigned allButUpsideDown = portrait | landscape;

  // Portrait alone until someone sets another mask.
  static unsigned mask();
  // Stores the mask and tells the windows, also when it equals the last one.
  static void set(unsigned mask);
  static bool allowsLandscape() { return (mask() & landscape) != 0; }
  static Signal& changed();
};

}  // namespace tavro::ui
