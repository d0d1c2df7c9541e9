#pragma once

#include <string>

#include "Base/Uuid.h"
#include "Platform/Dispatch/Clock.h"

namespace tavro {

// A pair of glasses sighted while listing.
struct SeenGlasses {
  Uuid id;            // the peripheral's identifier
  std::string name;   // the sighting name: advertised, else the device's, else "Ulvo"
  int rssi = 0;       // dBm of the latest sighting
  WallTime lastSeen;  // time of the latest sighting

  bool operator==(const SeenGlasses&) const = default;
};

}  // namespace tavro
