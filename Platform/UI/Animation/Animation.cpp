/*
 * Computes how far an animation has come at a given time, and keeps the animation that applies to
 * changes being made on the current thread. progress() takes off the delay, folds the time into a
 * single run and lets once() map that run onto the curve. Curves work on the fraction of the run,
 * except springs, which are evaluated in seconds and whose run length is found once, at
 * construction. Modifiers such as delay() return changed copies, so an animation can be shared
 * freely.
 */
#include "Platform/UI/Animation/Animation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::ui {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A cubic Bézier timing curve through (0,0) and (1,1) with control points (x1,y1) and (x2,y2),
// the way CSS and the platform define ease curves: solve x(s) = t for s, return y(s).
double bezier(double x1, double y1, double x2, double y2, double t) {
  auto coord = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // The derivative of coord with respect to s, which the Newton steps below divide by.
  auto slope = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
  };
  // The curve's x stays near its parameter, so t itself is a good first guess.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    double dx = coord(x1, x2, s) - t;
    if (std::abs(dx) < 1e-7) break;
    double d = slope(x1, x2, s);
    // A nearly flat slope would throw the next step far away; leave the rest to the bisection.
    if (std::abs(d) < 1e-6) break;
    s -= dx / d;
  }
  if (s < 0 || s > 1 || std::abs(coord(x1, x2, s) - t) > 1e-5) {
    // Newton went astray near a flat end: bisect.
    double lo = 0, hi = 1;
    s = t;
    // Relies on x(s) rising with s, which holds for control points whose x lies within 0 to 1.
    // Each round halves the interval that contains the solution.
    for (int i = 0; i < 40; ++i) {
      double x = coord(x1, x2, s);
      if (std::abs(x - t) < 1e-7) break;
      (x < t ? lo : hi) = s;
      s = (lo + hi) / 2;
    }
  }
  return coord(y1, y2, s);
}

// A bounce of 0.25 gives a ratio of 0.75. The cap at 0.99 keeps the ratio at 0.01 or more for a
// bounce of 1, since an undamped spring would never settle and springSettle divides by the ratio.
double dampingRatio(double bounce) {
  return bounce >= 0 ? 1 - std::min(bounce, 0.99) : 1 / (1 - bounce);
}

// The step response of a damped spring of unit mass from 0 to 1, starting at rest. The response
// (`duration`) is the period of the undamped spring; the damping ratio is 1 - bounce.
double springAt(double response, double bounce, double t) {
  // The floor of 0.01 s keeps the frequency finite for a duration of 0.
  const double w0 = 2 * M_PI / std::max(0.01, response);
  const double zeta = dampingRatio(bounce);
  if (zeta < 1) {
    const double wd = w0 * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * w0 * t) * (std::cos(wd * t) + zeta * w0 / wd * std::sin(wd * t));
  }
  // A bounce of 0 gives exactly 1 here. This case needs its own formula because wd above and b - a
  // below would both be 0 and end up as divisors.
  if (zeta == 1) return 1 - std::exp(-w0 * t) * (1 + w0 * t);
  const double r = w0 * std::sqrt(zeta * zeta - 1);
  const double a = -zeta * w0 + r;
  const double b = -zeta * w0 - r;
  return 1 - (b * std::exp(a * t) - a * std::exp(b * t)) / (b - a);
}

// When the spring comes within a thousandth of its target for good.
double springSettle(double response, double bounce) {
  constexpr double EPS = 1e-3;
  const double w0 = 2 * M_PI / std::max(0.01, response);
  const double zeta = dampingRatio(bounce);
  if (zeta < 1) {
    // The oscillation lies inside an exponential envelope.
    const double wd = w0 * std::sqrt(1 - zeta * zeta);
    // The largest value the cosine and sine sum can reach. Solving amplitude * exp(-zeta * w0 * t)
    // = EPS gives the time: for a duration of 0.5 and a bounce of 0.25 the amplitude is about 1.51
    // and the spring settles after about 0.78 s, longer than its duration.
    const double amplitude = std::sqrt(1 + (zeta * w0 / wd) * (zeta * w0 / wd));
    return std::log(amplitude / EPS) / (zeta * w0);
  }
  // Without overshoot the approach is monotonic.
  double t = 0;
  while (t < 60 && 1 - springAt(response, bounce, t) >= EPS) t += 1.0 / 240;
  return t;
}

constexpr double DECAY_TAU = 0.2;  // of the decay's duration: the speed falls by e every fifth

}  // namespace

Animation::Animation(Curve curve, double duration, double bounce)
    : curve_(curve), duration_(std::max(0.0, duration)), bounce_(bounce), settle_(duration_) {
  // Done once here because the search may take many steps, while progress() is asked for every
  // frame.
  if (curve_ == Curve::spring) settle_ = springSettle(duration_, bounce_);
}

Animation Animation::easeOut(double d) {
  return Animation(Curve::easeOut, d);
}
Animation Animation::easeInOut(double d) {
  return Animation(Curve::easeInOut, d);
}
Animation Animation::spring(double duration, double bounce, double) {
  return Animation(Curve::spring, duration, bounce);
}
Animation Animation::standard() {
  return easeInOut(0.35);
}
Animation Animation::decay(double duration) {
  return Animation(Curve::decay, duration);
}

Animation Animation::delay(double seconds) const {
  Animation a = *this;
  a.delay_ = std::max(0.0, seconds);
  return a;
}

Animation Animation::repeatForever(bool autoreverses) const {
  Animation a = *this;
  a.repeat_ = -1;
  a.autoreverses_ = autoreverses;
  return a;
}

Animation Animation::singleRun() const {
  Animation a = *this;
  a.repeat_ = 1;
  a.autoreverses_ = false;
  return a;
}

double Animation::runLength() const {
  return curve_ == Curve::spring ? settle_ : duration_;
}

double Animation::once(double t) const {
  const double len = runLength();
  // The tiny tolerance absorbs rounding in t, so a finished run gives exactly 1. For a spring this
  // also closes the last thousandth that settling leaves open.
  if (len <= 0 || t >= len * (1 - 1e-12)) return 1;
  const double u = std::clamp(t / len, 0.0, 1.0);
  switch (curve_) {
    case Curve::easeOut: return bezier(0, 0, 0.58, 1, u);
    case Curve::easeInOut: return bezier(0.42, 0, 0.58, 1, u);
    case Curve::spring: return u >= 1 ? 1 : springAt(duration_, bounce_, t);
    case Curve::decay: {
      const double k = 1 / DECAY_TAU;
      // Dividing by the value at u = 1 makes the curve end at 1 instead of about 0.993. A fifth of
      // the way through, it has covered about 64 percent.
      return (1 - std::exp(-k * u)) / (1 - std::exp(-k));
    }
  }
  return u;
}

double Animation::progress(double t) const {
  t -= delay_;
  if (t <= 0) return 0;
  const double len = runLength();
  if (len <= 0) return 1;
  if (repeat_ == 1) return once(t);
  const double runs = t / len;
  if (repeat_ > 0 && runs >= repeat_) return 1;
  // With runs of 2.4 s and a delay of 0.8 s, t = 3.8 leaves 3.0 s, or 1.25 runs: k is 1 and the
  // second run stands at 0.6 s. With autoreverses this odd run is mirrored, so it starts at 1,
  // where the first one ended. The delay is not repeated between runs.
  const auto k = static_cast<long long>(std::floor(runs));
  const double p = once(t - double(k) * len);
  return autoreverses_ && (k % 2 == 1) ? 1 - p : p;
}

double Animation::totalDuration() const {
  // Makes isDone() false for every finite time.
  if (repeat_ < 0) return INF;
  return delay_ + runLength() * repeat_;
}

namespace {
thread_local std::optional<Animation> tTransaction;
}

void withAnimation(const std::optional<Animation>& animation, const std::function<void()>& changes) {
  std::optional<Animation> previous = tTransaction;
  tTransaction = animation;
  // Restoring in a destructor puts the outer transaction back even when `changes` throws. Calls
  // can therefore nest, and an inner call with no animation switches it off just for its own
  // changes.
  struct Restore {
    std::optional<Animation>& slot;
    std::optional<Animation> value;
    ~Restore() { slot = value; }
  } restore{tTransaction, previous};
  changes();
}

const std::optional<Animation>& currentTransaction() {
  return tTransaction;
}

Color lerp(const Color& a, const Color& b, double p) {
  auto mix = [p](Rgba x, Rgba y) {
    return Rgba{lerp(x.r, y.r, p), lerp(x.g, y.g, p), lerp(x.b, y.b, p), lerp(x.a, y.a, p)};
  };
  // Each appearance is mixed separately, so the blended color still differs between light and
  // dark.
  return Color(mix(a.resolve(Appearance::light), b.resolve(Appearance::light)),
               mix(a.resolve(Appearance::dark), b.resolve(Appearance::dark)));
}

}  // namespace tavro::ui
