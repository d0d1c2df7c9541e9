#pragma once

#include <functional>
#include <optional>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

// How a change moves a property from its old value to its new one, on the shared clock.
//
//   Animation::easeInOut(0.25)                     a timing curve of a fixed length
//   Animation::spring(0.45, 0)                     a spring that settles in about 0.45 s, no overshoot
//   Animation::easeOut(2.4).repeatForever(false).delay(0.8)
class Animation {
 public:
  enum class Curve { easeOut, easeInOut, spring, decay };

  static Animation easeOut(double duration = 0.35);
  static Animation easeInOut(double duration = 0.35);
  // A spring given as the time it takes to settle and how much it overshoots (0: none, up to 1).
  // The blend duration is accepted for the callers' sake; a new change always starts from where
  // the property stands.
  static Animation spring(double duration = 0.5, double bounce = 0, double blendDuration = 0);
  // The platform's default animation, where a screen asks for none in particular.
  static Animation standard();
  // Slows from its start speed to rest over `duration` (a scroll view's momentum).
  static Animation decay(double duration);

  Animation delay(double seconds) const;
  // Runs again and again; with `autoreverses` every other run goes backwards.
  Animation repeatForever(bool autoreverses = true) const;
  // The same without its repetitions (a view comes or goes only once).
  Animation singleRun() const;

  Curve curve() const { return curve_; }
  double duration() const { return duration_; }
  double bounce() const { return bounce_; }
  bool repeatsForever() const { return repeat_ < 0; }

  // Where the change stands `t` seconds after it began: 0 the old value, 1 the new one (a spring
  // with bounce passes 1 on the way).
  double progress(double t) const;
  // Seconds from the change to rest (infinity for an animation that repeats forever).
  double totalDuration() const;
  bool isDone(double t) const { return t >= totalDuration(); }

  friend bool operator==(const Animation&, const Animation&) = default;

 private:
  Animation(Curve curve, double duration, double bounce = 0);
  double once(double t) const;  // one run, t from 0 to runLength()
  double runLength() const;     // one run, without the delay

  Curve curve_ = Curve::easeInOut;
  double duration_ = 0.35;
  double bounce_ = 0;
  double delay_ = 0;
  int repeat_ = 1;  // runs; -1 forever
  bool autoreverses_ = false;
  double settle_ = 0.35;  // a spring's time to rest
};

// Runs `changes` with `animation` as the transaction: whatever they change (state, bindings,
// observed objects) is animated in the next update.
void withAnimation(const std::optional<Animation>& animation, const std::function<void()>& changes);
inline void withAnimation(const std::function<void()>& changes) {
  withAnimation(Animation::standard(), changes);
}
// The animation of the transaction running on this thread, if any.
const std::optional<Animation>& currentTransaction();

inline double lerp(double a, double b, double p) {
  return a + (b - a) * p;
}
inline Point lerp(Point a, Point b, double p) {
  return {lerp(a.x, b.x, p), lerp(a.y, b.y, p)};
}
inline Rect lerp(const Rect& a, const Rect& b, double p) {
  return {lerp(a.x, b.x, p), lerp(a.y, b.y, p), lerp(a.width, b.width, p), lerp(a.height, b.height, p)};
}
Color lerp(const Color& a, const Color& b, double p);

// A property as it is drawn: the value it moves to and, while an animation runs, where it came
// from. Values are pure functions of time, so every frame can ask without stepping anything.
template <class T>
class Animated {
 public:
  Animated() = default;
  explicit Animated(T value) : from_(value), to_(value) {}

  const T& target() const { return to_; }
  // The value shown at `now`.
  T at(Instant now) const {
    if (!animation_) return to_;
    double t = seconds(now);
    if (animation_->isDone(t)) return to_;
    return lerp(from_, to_, animation_->progress(t));
  }
  bool isRunning(Instant now) const { return animation_ && !animation_->isDone(seconds(now)); }
  // The instant the animation comes to rest (the far future for one that repeats forever).
  Instant end() const {
    if (!animation_) return start_;
    double d = animation_->totalDuration();
    if (!std::isfinite(d)) return Instant::max();
    return start_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d));
  }

  // Sets a new target: with an animation the value travels there from where it stands now,
  // without one it is there at once. Returns whether an animation started.
  bool set(T value, const std::optional<Animation>& animation, Instant now) {
    if (animation) {
      from_ = at(now);
      start_ = now;
      animation_ = animation;
      to_ = std::move(value);
      return true;
    }
    animation_.reset();
    to_ = std::move(value);
    from_ = to_;
    return false;
  }
  // Starts from `from` whatever is shown now (insertions).
  void run(T from, T to, const Animation& animation, Instant now) {
    from_ = std::move(from);
    to_ = std::move(to);
    start_ = now;
    animation_ = animation;
  }
  void settle() { animation_.reset(); }

 private:
  double seconds(Instant now) const {
    if (now == Instant::max()) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(now - start_).count();
  }
  T from_{};
  T to_{};
  Instant start_{};
  std::optional<Animation> animation_;
};

}  // namespace tavro::ui
