#pragma once

#include <vector>

#include "FixtureEncoders.h"

namespace tavro::test {

// The x264-made stream generated at build time for the cast tests.
inline std::vector<FixtureVideoEncoder::Unit> fixtureUnits() {
  return FixtureVideoEncoder::load(castFixtureDir());
}

}  // namespace tavro::test
