#pragma once

#include "Platform/UI/Tree/View.h"

namespace tavro {

// Four rising bars for a received signal strength in dBm; at least the shortest one is lit.
struct SignalBars : ui::View<SignalBars> {
  int rssi = 0;

  explicit SignalBars(int rssi) : rssi(rssi) {}
  ui::Element body() const;

  // 4 above -60 dBm, 3 above -70, 2 above -80, else 1.
  static int level(int rssi);
};

}  // namespace tavro
