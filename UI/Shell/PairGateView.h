#pragma once

#include <string>

#include "Link/Companion.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The full screen shown instead of Home while the glasses link is down: what the link is doing
// (looking for the pinned glasses, waiting for the user to allow the phone, nothing pinned yet),
// a button that opens the glasses picker and, unless nothing is pinned, one that tries to
// connect now. Three rings pulse around the glasses mark while the app waits for the glasses.
struct PairGateView : ui::View<PairGateView> {
  ui::EnvironmentObject<Companion> c;
  ui::State<bool> showPair{false};
  ui::State<bool> pulse{false};

  PairGateView() = default;
  ui::Element body() const;

  // What the gate says in a phase (texts already looked up).
  struct Texts {
    std::string title;
    std::string body;
    std::string primary;
    bool waiting = false;
    bool operator==(const Texts&) const = default;
  };
  static Texts texts(const Companion::Phase& phase);

 private:
  static ui::Element step(int number, const std::string& text);
  ui::Element rings(bool waiting) const;
};

}  // namespace tavro
