/*
 * Turns a signal strength into a number of lit bars and draws four bars standing on a common
 * bottom edge.
 */
#include "UI/Shell/Kit/SignalBars.h"

#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

int SignalBars::level(int rssi) {
  // Each bound is exclusive: -60 itself gives 3, and -80 gives 1.
  if (rssi > -60) return 4;
  if (rssi > -70) return 3;
  if (rssi > -80) return 2;
  return 1;
}

Element SignalBars::body() const {
  const int lit = level(rssi);
  Elements bars;
  for (int i = 1; i <= 4; ++i) {
    // The heights are 7, 10, 13 and 16; at -65 dBm the first three bars are lit.
    bars.push_back(RoundedRectangle(1).fill(i <= lit ? Theme::accent() : Theme::muted()).frame(3, 3.0 * i + 4));
  }
  return HStack(VerticalAlignment::bottom, 2, std::move(bars));
}

}  // namespace tavro
