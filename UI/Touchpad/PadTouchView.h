#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Dispatch/Clock.h"
#include "Platform/System/Haptics.h"
#include "Platform/UI/Hosts/PlatformView.h"
#include "UI/Touchpad/PadState.h"

namespace tavro {

class PadLink;

// The gesture engine of the touchpad: raw fingers in, pointer motion, scrolls, clicks and button
// holds out. A finger landing in the bottom strip (`zone` high) holds button 1 (left half) or 2
// (right half) until it lifts; elsewhere one finger moves the pointer with a speed-dependent
// gain, two or more scroll, a quick touch clicks, and a touch right after a tap drags with
// button 1 held. Main thread only.
class PadTouchView final : public ui::PlatformView {
 public:
  // Travel of the first finger beyond which a gesture is no longer a tap (points).
  static constexpr double slop = 8;
  // A touch shorter than this that did not travel is a tap.
  static constexpr Duration TAP_TIME = std::chrono::milliseconds(300);
  // A finger landing sooner than this after a one-finger tap's lift starts a drag.
  static constexpr Duration DRAG_WINDOW = std::chrono::milliseconds(250);
  // Finger travel per scroll step (points).
  static constexpr double SCROLL_STEP = 24;
  // Strength of the tap that confirms a click.
  static constexpr double CLICK_HAPTIC = 0.6;

  PadTouchView();

  // Nothing is sent while there is no link; everything else behaves the same.
  std::shared_ptr<PadLink> link;
  double zone = 64;
  std::function<void(const PadState&)> onState;

  // 0 above the button zone, else 1 for its left half and 2 for its right half.
  int buttonAt(ui::Point p) const;
  // Fingers down that are not holding a zone button.
  int tracking() const;
  // Mean position of those fingers; (0, 0) without any.
  ui::Point avg() const;
  PadState state() const { return {pressed_, dragging_, moved_}; }
  // Tells the owner the current state.
  void report();
  // Drops the whole gesture, releasing whatever it holds on the glasses.
  void reset();

  void touchesBegan(const std::vector<ui::Touch>& touches) override;
  void touchesMoved(const std::vector<ui::Touch>& touches) override;
  void touchesEnded(const std::vector<ui::Touch>& touches) override;
  void touchesCancelled(const std::vector<ui::Touch>& touches) override;
  // A notch of the mouse wheel is one scroll step, as a two-finger stroke of `SCROLL_STEP` that
  // moves the content the same way; fractions carry over.
  bool wheel(const ui::WheelEvent& wheel) override;

 private:
  void press(int code, bool down);
  // Adds scroll steps and sends the whole ones.
  void scrollBy(double vertical, double horizontal);
  void endIdle();
  // Forgets fingers whose end never reached this view.
  void sweep();

  // 0 for a tracking finger, else the button its zone finger holds.
  std::map<ui::TouchId, int> role_;
  std::map<ui::TouchId, ui::Touch> touchesById_;
  double lastX_ = 0, lastY_ = 0;  // points
  double remX_ = 0, remY_ = 0;    // pixels not yet sent
  double scrollAcc_ = 0;          // vertical steps not yet sent
  double hScrollAcc_ = 0;         // horizontal steps not yet sent
  double downX_ = 0, downY_ = 0;
  Instant downAt_{};
  std::optional<Instant> lastTapUp_;  // none before the first tap
  int maxPointers_ = 0;
  std::optional<ui::TouchId> firstId_;
  std::int64_t pressed_ = 0;
  bool moved_ = false;
  bool dragging_ = false;
  const ImpactFeedback haptic_{HapticStyle::light};
};

}  // namespace tavro
