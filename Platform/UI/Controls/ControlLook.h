#pragma once

#include "Platform/UI/Drawing/Color.h"

namespace tavro::ui {

// The platform's colours of controls, light and dark, shared by the controls that draw
// themselves.
namespace controlLook {
inline Color switchOff() {
  return Color::dynamic(0xE9E9EA, 0x39393D);
}
inline Color switchOn() {
  return Color::dynamic(0x34C759, 0x30D158);
}
inline Color knob() {
  return Color::white();
}
// The hairline round a knob, so it shows on a white panel.
inline Color knobEdge() {
  return Color(Rgba{0, 0, 0, 0.16}, Rgba{0, 0, 0, 0.3});
}
inline Color track() {
  return Color::dynamic(0xE5E5EA, 0x3A3A3C);
}
inline Color segmentTrack() {
  return Color(Rgba{0.463, 0.463, 0.502, 0.12}, Rgba{0.463, 0.463, 0.502, 0.24});
}
inline Color segmentSelected() {
  return Color::dynamic(0xFFFFFF, 0x636366);
}
inline Color spinner() {
  return Color::dynamic(0x8E8E93, 0x98989F);
}
inline Color disabledFill() {
  return Color::dynamic(0xC7C7CC, 0x48484A);
}
}  // namespace controlLook

}  // namespace tavro::ui
