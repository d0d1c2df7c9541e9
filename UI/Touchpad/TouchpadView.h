#pragma once

#include "Link/Companion.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/View.h"

namespace tavro {

// The touchpad and keyboard mirror: pushed for Route::touchpad, and embedded as the right pane of
// the root's two-pane layout. For now a stand-in that says the screen comes later.
struct TouchpadView : ui::View<TouchpadView> {
  bool embedded = false;
  // The session to drive; unset reads the one in the environment.
  ui::ObservedObject<Companion> c;

  TouchpadView() = default;
  explicit TouchpadView(bool embedded, ui::ObservedObject<Companion> c = {}) : embedded(embedded), c(c) {}

  ui::Element body() const;
};

}  // namespace tavro
