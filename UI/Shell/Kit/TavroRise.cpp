/*
 * Ties a block's opacity and offset to one flag that is set inside a delayed spring, so both move
 * together.
 */
#include "UI/Shell/Kit/TavroRise.h"

#include <algorithm>

#include "Platform/UI/Animation/Animation.h"

namespace tavro {

using namespace ui;

double TavroRise::delay(int index) {
  // Index 5 waits 0.2 s, 20 waits 0.48 s like 12, and a negative index does not wait.
  return std::clamp(index, 0, MAX_STEPS) * STEP_S;
}

Element TavroRise::body() const {
  return content.opacity(*shown ? 1 : 0).offset(0, *shown ? 0 : DROP).onAppear([this] {
    withAnimation(Animation::spring(0.45, 0, 0).delay(delay(index)), [this] { shown = true; });
  });
}

Element tavroRise(Element content, int index) {
  return TavroRise(std::move(content), index);
}

}  // namespace tavro
