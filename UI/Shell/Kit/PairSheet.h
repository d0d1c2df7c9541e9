#pragma once

#include "Link/Companion.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The sheet in which the user picks the glasses the phone is bound to, or unbinds them. While it
// is on screen the session lists nearby glasses, strongest first; a tap pins a pair and closes
// the sheet.
struct PairSheet : ui::View<PairSheet> {
  ui::EnvironmentObject<Companion> c;
  ui::Environment<&ui::EnvironmentValues::dismiss> dismiss;
  // The unbind confirmation is presented.
  ui::State<bool> confirmUnbind{false};

  PairSheet() = default;
  ui::Element body() const;

 private:
  ui::Element row(const SeenGlasses& glasses, bool pinned) const;
};

}  // namespace tavro
