#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

// One finger's contact, as the window reports it: its id stays the same from landing to lifting
// (the mouse is finger 0), its location is in points (in the window, or in the view it is handed
// to), its time the shared clock's monotonic time point. Durations between touches are taken
// from the time points, in whole nanoseconds, so a boundary such as "shorter than 0.3 s" holds
// exactly.
using TouchId = std::int64_t;
enum class TouchPhase { began, moved, ended, cancelled };
const char* toString(TouchPhase phase);

struct Touch {
  TouchId id = 0;
  Point location;
  Instant time{};
  TouchPhase phase = TouchPhase::began;
  // The time in seconds on the clock, for speeds.
  double seconds() const { return std::chrono::duration<double>(time.time_since_epoch()).count(); }
};

// What a view's gesture handling sees of one touch from its landing on.
struct TouchInfo {
  Touch touch;  // the latest event, window points
  Point start;  // where it landed
  double startTime = 0;
  Point velocity;  // points per second, from the last moves
  Point translation() const { return {touch.location.x - start.x, touch.location.y - start.y}; }
  double distance() const;
};

// Follows one touch for one view. The tree asks every view under the landing point, innermost
// first, for a tracker, and hands each of them the touch's events. A tracker that claims the touch
// (returns true from `began` or `moved`, or calls `claim`) gets it alone from then on: every other
// tracker of it is cancelled. A touch that lifts unclaimed goes to the trackers innermost first
// until one acts on it (returns true from `ended`); the rest are cancelled.
class TouchTracker {
 public:
  virtual ~TouchTracker() = default;
  virtual bool began(const TouchInfo& info) {
    (void)info;
    return false;
  }
  virtual bool moved(const TouchInfo& info) {
    (void)info;
    return false;
  }
  virtual bool ended(const TouchInfo& info) {
    (void)info;
    return false;
  }
  virtual void cancelled() {}
  // A touch this tracker follows keeps every other view's touches out (a touch surface).
  virtual bool isExclusive() const { return false; }

  // Claims the touch later (a long press when its time is up).
  void claim() const {
    if (claimer_) claimer_();
  }
  void setClaimer(std::function<void()> claimer) { claimer_ = std::move(claimer); }

 private:
  std::function<void()> claimer_;
};

}  // namespace tavro::ui
