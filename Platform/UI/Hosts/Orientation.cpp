/*
 * Keeps one orientation mask for the whole process. set stores before it signals, so a listener
 * calling mask() reads the new value.
 */
#include "Platform/UI/Hosts/Orientation.h"

namespace tavro::ui {

namespace {

unsigned& stored() {
  static unsigned mask = SupportedOrientations::portrait;
  return mask;
}

}  // namespace

unsigned SupportedOrientations::mask() {
  return stored();
}

void SupportedOrientations::set(unsigned mask) {
  stored() = mask;
  changed().send({});
}

Signal& SupportedOrientations::changed() {
  static Signal signal;
  return signal;
}

}  // namespace tavro::ui
