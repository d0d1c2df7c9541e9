/*
 * Turns fingers into commands on the link. touchesBegan gives a finger its role, a zone button or
 * 0 for tracking; touchesMoved turns the mean of the tracking fingers into motion or scrolls;
 * touchesEnded decides between a click, the end of a drag and nothing. `lastX_` and `lastY_` are
 * set again when a tracking finger joins or leaves, because the mean jumps then.
 */
#include "UI/Touchpad/PadTouchView.h"

#include <algorithm>
#include <cmath>

#include "Link/PadLink.h"

namespace tavro {

using ui::Point;
using ui::Touch;
using ui::TouchPhase;

PadTouchView::PadTouchView() {
  multipleTouchEnabled = true;
  exclusiveTouch = true;
  setBackgroundColor(ui::Color::clear());
}

void PadTouchView::report() {
  if (onState) onState(state());
}

// In a view 300 points high with a zone of 64, the strip starts at y 236; the exact middle belongs
// to the right half.
int PadTouchView::buttonAt(Point p) const {
  ui::Rect b = bounds();
  if (p.y < b.height - zone) return 0;
  return p.x < b.width / 2 ? 1 : 2;
}

// Codes are bits, so both halves held give 3. A call that changes nothing returns early, which
// lets endIdle() and reset() release both buttons without sending releases for ones not held.
void PadTouchView::press(int code, bool down) {
  const bool held = (pressed_ & code) != 0;
  if (down == held) return;
  pressed_ = down ? (pressed_ | code) : (pressed_ & ~std::int64_t(code));
  if (link) link->button(code, down);
  if (down) haptic_.impactOccurred();
  report();
}

int PadTouchView::tracking() const {
  int n = 0;
  for (const auto& [id, touch] : touchesById_) {
    auto r = role_.find(id);
    if (r == role_.end() || r->second == 0) ++n;
  }
  return n;
}

Point PadTouchView::avg() const {
  double x = 0, y = 0;
  int n = 0;
  for (const auto& [id, touch] : touchesById_) {
    auto r = role_.find(id);
    if (r != role_.end() && r->second != 0) continue;
    x += touch.location.x;
    y += touch.location.y;
    ++n;
  }
  if (n == 0) return {0, 0};
  return {x / n, y / n};
}

void PadTouchView::touchesBegan(const std::vector<Touch>& touches) {
  for (const Touch& t : touches) {
    const int b = buttonAt(t.location);
    role_[t.id] = b;
    touchesById_[t.id] = t;
    if (b != 0) {
      press(b, true);
      continue;
    }
    const int n = tracking();
    if (n == 1) {
      firstId_ = t.id;
      downX_ = t.location.x;
      downY_ = t.location.y;
      downAt_ = t.time;
      maxPointers_ = 1;
      moved_ = false;
      // A tap lifted at 1.000 s and a finger landing at 1.200 s make a drag. If that finger only
      // taps, its press and release of button 1 stand in for a second click.
      if (lastTapUp_ && t.time - *lastTapUp_ < DRAG_WINDOW) {
        dragging_ = true;
        if (link) link->button(1, true);
        report();
      }
    } else {
      maxPointers_ = std::max(maxPointers_, n);
    }
    // A finger joining does not move the pointer.
    Point a = avg();
    lastX_ = a.x;
    lastY_ = a.y;
  }
}

void PadTouchView::touchesMoved(const std::vector<Touch>& touches) {
  for (const Touch& t : touches) {
    auto it = touchesById_.find(t.id);
    if (it != touchesById_.end()) it->second = t;
  }
  const int n = tracking();
  if (n == 0) return;
  const Point a = avg();
  const double dx = a.x - lastX_;
  const double dy = a.y - lastY_;
  lastX_ = a.x;
  lastY_ = a.y;

  // Once set, this lasts for the gesture, so a finger that returns to its start does not become a
  // tap again.
  if (!moved_ && firstId_) {
    auto first = touchesById_.find(*firstId_);
    if (first != touchesById_.end() &&
        std::hypot(first->second.location.x - downX_, first->second.location.y - downY_) > slop) {
      moved_ = true;
      report();
    }
  }

  if (n == 1) {
    // Slow motion stays precise, a flick crosses the glasses' screen.
    const double gain = 1.6 + std::min(2.4, std::hypot(dx, dy) / 8);
    // An 8 point step has gain 2.6; from 19.2 points on the gain stays at 4. At density 2 that
    // step makes 41.6 pixels: 41 are sent and 0.6 waits for the next move.
    remX_ += dx * density() * gain;
    remY_ += dy * density() * gain;
    const auto ix = static_cast<std::int64_t>(std::trunc(remX_));
    const auto iy = static_cast<std::int64_t>(std::trunc(remY_));
    if (ix == 0 && iy == 0) return;
    if (link) link->move(ix, iy);
    remX_ -= double(ix);
    remY_ -= double(iy);
  } else {
    // Fingers moving down scroll down; fingers moving right scroll towards the left.
    scrollBy(dy / SCROLL_STEP, -dx / SCROLL_STEP);
  }
}

void PadTouchView::scrollBy(double vertical, double horizontal) {
  scrollAcc_ += vertical;
  hScrollAcc_ += horizontal;
  // Whole steps are cut towards zero in both directions: 30 points down make 1.25 steps, so 1 is
  // sent and 0.25 kept.
  const auto sy = static_cast<std::int64_t>(std::trunc(scrollAcc_));
  const auto sx = static_cast<std::int64_t>(std::trunc(hScrollAcc_));
  if (sy == 0 && sx == 0) return;
  if (link) link->scroll(sy, sx);
  scrollAcc_ -= double(sy);
  hScrollAcc_ -= double(sx);
}

bool PadTouchView::wheel(const ui::WheelEvent& wheel) {
  // The wheel tells how the content moves; fingers move it the way they travel.
  scrollBy(wheel.y, -wheel.x);
  return true;
}

void PadTouchView::touchesEnded(const std::vector<Touch>& touches) {
  for (const Touch& t : touches) {
    int r = 0;
    // The role is read before it is erased, and the finger is erased before tracking() counts
    // those left.
    if (auto it = role_.find(t.id); it != role_.end()) r = it->second;
    role_.erase(t.id);
    touchesById_.erase(t.id);
    if (r != 0) {
      press(r, false);
      continue;
    }
    if (tracking() >= 1) {
      // A finger leaving does not move the pointer.
      Point a = avg();
      lastX_ = a.x;
      lastY_ = a.y;
      continue;
    }
    // Runs from the first finger's landing to the last one's lift, so a two-finger tap must fit
    // into TAP_TIME as a whole.
    const Duration dt = t.time - downAt_;
    if (dragging_) {
      dragging_ = false;
      if (link) link->button(1, false);
      report();
    } else if (!moved_ && dt < TAP_TIME && pressed_ == 0) {
      if (maxPointers_ < 2) {
        if (link) link->click(1);
        lastTapUp_ = t.time;
      } else {
        // A two-finger tap never arms a drag.
        if (link) link->click(2);
      }
      haptic_.impactOccurred(CLICK_HAPTIC);
    }
    scrollAcc_ = 0;
    hScrollAcc_ = 0;
    firstId_.reset();
  }
  sweep();
  if (touchesById_.empty()) endIdle();
}

void PadTouchView::sweep() {
  // A finger the view still counts but whose end or cancellation it never heard: the view's own
  // record of the fingers down (kept by the platform) no longer has it, or has it as finished.
  const auto& live = activeTouches();
  for (auto it = touchesById_.begin(); it != touchesById_.end();) {
    auto seen = live.find(it->first);
    // Outside a window the platform's record is not consulted, and the stored phase alone decides.
    const bool finished = it->second.phase == TouchPhase::ended || it->second.phase == TouchPhase::cancelled ||
                          (isInWindow() && (seen == live.end() || seen->second.phase == TouchPhase::ended ||
                                            seen->second.phase == TouchPhase::cancelled));
    if (finished) {
      role_.erase(it->first);
      it = touchesById_.erase(it);
    } else {
      ++it;
    }
  }
}

// A zone finger dropped by sweep() leaves its button in `pressed_`; it is released here, once no
// finger is left.
void PadTouchView::endIdle() {
  press(1, false);
  press(2, false);
  role_.clear();
  touchesById_.clear();
  moved_ = false;
  report();
}

void PadTouchView::touchesCancelled(const std::vector<Touch>&) {
  // A cancellation ends the whole gesture, whichever fingers it names.
  reset();
}

void PadTouchView::reset() {
  // A drag's button is not recorded in `pressed_`, so press() below would not release it.
  if (dragging_) {
    dragging_ = false;
    if (link) link->button(1, false);
  }
  press(1, false);
  press(2, false);
  role_.clear();
  touchesById_.clear();
  firstId_.reset();
  moved_ = false;
  scrollAcc_ = 0;
  hScrollAcc_ = 0;
  report();
}

}  // namespace tavro
