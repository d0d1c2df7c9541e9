/*
 * Shows progress in two unrelated ways, picked by the constructor. The spinner is drawn by hand
 * from the clock, holds no state and asks for another frame each time it draws. The bar is built
 * from two capsule views, and its fraction only decides how wide place makes the second one.
 */
#include "Platform/UI/Controls/ProgressView.h"

#include <algorithm>
#include <cmath>

#include "Platform/UI/Controls/ControlLook.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

constexpr double SPINNER = 20;
constexpr int SPOKES = 8;
constexpr double TURN = 0.8;  // seconds per turn
constexpr double BAR = 4;

class SpinnerElement final : public ElementImpl {
 public:
  Role role() const override { return Role::progress; }
  Size measure(Node&, Proposal) const override { return {SPINNER, SPINNER}; }
  void draw(Node& node, DrawContext& ctx) const override {
    // It turns for as long as it is shown.
    ctx.keepAnimating();
    Rect r = node.shownFrame();
    // With no real time to go by, the clock counts as 0 and the spokes stand in a fixed position.
    double t = ctx.now == Instant::max() ? 0 : std::chrono::duration<double>(ctx.now.time_since_epoch()).count();
    // At 0.25 seconds, 0.25 / 0.8 * 8 = 2.5, so spoke 2 leads. Flooring makes the turn advance in
    // steps of one spoke, every 0.1 seconds.
    int lead = int(std::floor(std::fmod(t, TURN) / TURN * SPOKES));
    Color c = node.env().tint.value_or(controlLook::spinner());
    double cx = r.midX(), cy = r.midY();
    cairo_save(ctx.cr);
    cairo_set_line_cap(ctx.cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(ctx.cr, 2.2);
    for (int i = 0; i < SPOKES; ++i) {
      // The leading spoke is darkest; those behind it fade.
      int behind = (lead - i + SPOKES) % SPOKES;
      // Runs from 1 at the leading spoke to 0.25 at the last, 7 behind.
      double alpha = 1.0 - 0.75 * double(behind) / (SPOKES - 1);
      // The quarter turn taken off puts spoke 0 at the top; angles then grow clockwise, as y
      // points down.
      double a = 2 * M_PI * i / SPOKES - M_PI / 2;
      ctx.setSource(c.opacity(alpha));
      cairo_move_to(ctx.cr, cx + std::cos(a) * 4.6, cy + std::sin(a) * 4.6);
      cairo_line_to(ctx.cr, cx + std::cos(a) * 8.8, cy + std::sin(a) * 8.8);
      cairo_stroke(ctx.cr);
    }
    cairo_restore(ctx.cr);
  }
  void accessibility(const Node&, AccessibilityInfo& info) const override { info.value = "in progress"; }
};

// A track and its filled part as two views, so a change of the value moves the fill's frame (and
// animates like any frame under an animation).
class BarElement final : public ElementImpl {
 public:
  explicit BarElement(double fraction) : fraction_(std::clamp(fraction, 0.0, 1.0)) {}
  Role role() const override { return Role::progress; }
  void build(Node& node) const override {
    // The order matters: place finds the track at 0 and the fill at 1.
    node.setChildren(
        Elements{Capsule().fill(controlLook::track()),
                 Capsule().toElement().environment([](EnvironmentValues& v) { v.foreground = v.tintOrAccent(); })});
  }
  Size measure(Node&, Proposal p) const override {
    // A missing or infinite width falls back to 160, as the bar has no natural length.
    return {p.width && std::isfinite(*p.width) ? *p.width : 160.0, BAR};
  }
  void place(Node& node, Rect frame, Proposal) const override {
    // The bar is centred in a taller frame. At fraction 0.25 in a frame 200 wide, the fill is 50
    // wide.
    Rect track{frame.x, frame.midY() - BAR / 2, frame.width, BAR};
    node.child(0)->place(track, Proposal::of(track.size()));
    Rect fill{track.x, track.y, track.width * fraction_, BAR};
    node.child(1)->place(fill, Proposal::of(fill.size()));
  }
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }
  void accessibility(const Node&, AccessibilityInfo& info) const override {
    info.value = std::to_string(int(std::lround(fraction_ * 100))) + "%";
  }

 private:
  double fraction_;
};

}  // namespace

ProgressView::ProgressView() : Element(std::make_shared<SpinnerElement>()) {}

// A total of zero or less, or a value that is not finite, shows an empty bar. This also keeps a
// NaN from reaching the clamp, which would let it through.
ProgressView::ProgressView(double value, double total)
    : Element(std::make_shared<BarElement>(total > 0 && std::isfinite(value) ? value / total : 0)) {}

}  // namespace tavro::ui
