/*
 * Draws a key and runs its hold. A touch enters through the drag gesture into press(), which acts
 * at once and may start a repeating task; lift, cancellation and disappearance lead to release(),
 * which stops it. The two share `down`, which also drives the pressed look, and `repeater`, the
 * handle of that task.
 */
#include "UI/Touchpad/DeckKey.h"

#include <algorithm>
#include <chrono>

#include "Platform/System/Haptics.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element DeckKey::body() const {
  const RoundedRectangle shape(14);
  return Text(label)
      .font(Font::system(size, FontWeight::bold))
      .lineLimit(1)
      .truncationMode(TruncationMode::tail)
      .foregroundColor(accent ? Theme::accent() : Theme::ink())
      .padding(Edges::horizontal, 4)
      .frame(FlexFrame{.maxWidth = infinity, .minHeight = height})
      .background(shape.fill(*down ? Theme::cardHi() : Theme::card()))
      .overlay(shape.stroke(accent ? Theme::accent().opacity(0.33) : Theme::line(), 1))
      .scaleEffect(*down ? 0.95 : 1)
      .animation(Animation::spring(0.2), *down)
      .contentShape(shape)
      .gesture(DragGesture(0)
                   .onChanged([this](const DragValue&) { press(); })
                   .onEnded([this](const DragValue&) { release(); })
                   .onCancelled([this] { release(); }))
      .onDisappear([this] { release(); })
      .accessibilityElement()
      .accessibilityLabel(label)
      .accessibilityAddTraits(AccessibilityTraits::isButton)
      .accessibilityAction([this] { action(); });
}

void DeckKey::press() const {
  // One touch presses once, however far the finger wanders.
  if (*down) return;
  down = true;
  ImpactFeedback(HapticStyle::light).impactOccurred();
  action();
  if (repeatMs <= 0) return;
  // With repeatMs 60 the action runs at about 0, 400, 460 and 520 ms; with 500, at about 0, 500
  // and 1000.
  const auto first = std::chrono::milliseconds(std::max(FIRST_REPEAT_MS, repeatMs));
  const auto every = std::chrono::milliseconds(repeatMs);
  repeater = spawn([this, first, every]() -> Task {
    co_await sleep(first);
    for (;;) {
      action();
      co_await sleep(every);
    }
  });
}

// Can run twice for one touch, on the lift and on disappearance; the emptied handle leaves the
// second call nothing to cancel.
void DeckKey::release() const {
  down = false;
  if (*repeater) repeater->value().cancel();
  repeater = std::nullopt;
}

}  // namespace tavro
