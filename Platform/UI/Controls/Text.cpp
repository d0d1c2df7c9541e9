#include "Platform/UI/Controls/Text.h"

#include <cmath>
#include <memory>
#include <vector>

#include "Platform/System/Pasteboard.h"
#include "Platform/UI/Controls/TextElement.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/TextLayout.h"
#include "Platform/UI/Input/Gestures.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

// Measurements and the drawn layout outlive rebuilds that leave the text and its style alone:
// most rebuilds of a screen change a few values, not its words.
struct TextData final : NodeData {
  std::string content;
  TextLook look;
  std::vector<std::pair<Proposal, TextFit>> fits;
  Proposal placed;
  bool colorReady = false;
  Animated<Color> color;
  // The text it showed before a change that goes over by a content transition.
  struct Previous {
    std::shared_ptr<const TextLayout> layout;
    Rect frame;
    ContentTransition kind = ContentTransition::identity;
    Animated<double> progress{1.0};
  };
  std::optional<Previous> previous;
  bool selected = false;
  std::uint64_t callout = 0;
};

namespace {

HorizontalAlignment horizontal(TextAlignment a) {
  switch (a) {
    case TextAlignment::leading: return HorizontalAlignment::leading;
    case TextAlignment::center: return HorizontalAlignment::center;
    case TextAlignment::trailing: return HorizontalAlignment::trailing;
  }
  return HorizontalAlignment::leading;
}

// The fits made during one update round of one tree, shared by every text of that round with the
// same words, style and proposal: labels repeated across rows, keys and tabs are set once a
// frame. A fit depends on nothing else, so a shared one is the one the text would make. Each
// thread keeps its own; a fit made in another round or tree is not looked at. A tree is known by
// its root node's token, held here, so that a tree made later at the same address is another.
class RoundFits {
 public:
  const TextFit* find(const ViewTree& tree, const std::string& content, const TextLook& look, Proposal p) {
    const Node* root = tree.root();
    if (!root) return nullptr;
    std::weak_ptr<bool> token = root->liveToken();
    const bool sameTree = !token.owner_before(tree_) && !tree_.owner_before(token) && !tree_.expired();
    if (!sameTree || tree.round() != round_) {
      tree_ = std::move(token);
      round_ = tree.round();
      fits_.clear();
    }
    for (const Entry& e : fits_) {
      if (e.proposal == p && e.content == content && e.look == look) return &e.fit;
    }
    return nullptr;
  }
  // After a `find` of the same tree and round that found nothing (and had a root to go by).
  void add(const std::string& content, const TextLook& look, Proposal p, const TextFit& fit) {
    if (fits_.size() >= LIMIT) fits_.erase(fits_.begin());
    fits_.push_back({content, look, p, fit});
  }

  static RoundFits& forThisThread() {
    thread_local RoundFits fits;
    return fits;
  }

 private:
  // A screen sets a few hundred texts a round; more than that are looked up in vain anyway.
  static constexpr std::size_t LIMIT = 512;
  struct Entry {
    std::string content;
    TextLook look;
    Proposal proposal;
    TextFit fit;
  };
  std::weak_ptr<bool> tree_;
  std::uint64_t round_ = 0;
  std::vector<Entry> fits_;
};

TextData& dataOf(Node& node, const std::string& content, const TextLook& look) {
  auto& d = node.data<TextData>();
  if (d.content != content || d.look != look) {
    d.content = content;
    d.look = look;
    d.fits.clear();
  }
  return d;
}

void drawLayout(DrawContext& ctx, const TextLayout& layout, Rect r, TextAlignment alignment, Color color, double alpha,
                double dy, double scale) {
  if (alpha <= 0) return;
  double x = r.x - layout.originX();
  x += alignOffset(horizontal(alignment), r.width, std::min(r.width, layout.size().width));
  Rgba c = color.resolve(ctx.appearance);
  cairo_save(ctx.cr);
  if (scale != 1) {
    cairo_translate(ctx.cr, r.midX(), r.midY());
    cairo_scale(ctx.cr, scale, scale);
    cairo_translate(ctx.cr, -r.midX(), -r.midY());
  }
  cairo_set_source_rgba(ctx.cr, c.r, c.g, c.b, c.a * alpha);
  layout.draw(ctx.cr, x, r.y + dy);
  cairo_restore(ctx.cr);
}

// Selects all of a selectable text on a double tap or a press and hold.
class SelectTracker final : public LongPressTracker {
 public:
  explicit SelectTracker(Node& node)
      : LongPressTracker(node, LONG_PRESS_TIME, [](Node& n) { TextElement::selectAll(n); }) {}
  bool ended(const TouchInfo& info) override {
    if (LongPressTracker::ended(info)) return true;  // held: the text keeps the keys (Ctrl+C)
    Node* n = node();
    if (!n || !n->frame().contains(info.touch.location)) return false;
    auto& last = lastTap();
    double t = info.touch.seconds();
    bool second = last.node == n && t - last.time <= DOUBLE_TAP_TIME;
    last = {n, t};
    if (!second) return false;
    last = {};
    TextElement::selectAll(*n);
    return true;
  }

 private:
  struct Tap {
    Node* node = nullptr;
    double time = 0;
  };
  static Tap& lastTap() {
    static Tap t;
    return t;
  }
};

}  // namespace

TextElement::TextElement(std::string content, bool symbolFont, std::string symbolName)
    : content_(std::move(content)), symbolFont_(symbolFont), symbolName_(std::move(symbolName)) {}

TextLook TextElement::look(const Node& node) const {
  const EnvironmentValues& env = node.env();
  TextLook s;
  s.font = env.font;
  if (symbolFont_) {
    s.family = "Material Icons";
    s.font = Font::system(env.font.pointSize() * SYMBOL_SCALE);
    return s;
  }
  s.tracking = env.tracking;
  s.lineSpacing = env.lineSpacing;
  s.alignment = env.multilineTextAlignment;
  s.lineLimit = env.lineLimit;
  s.minimumScaleFactor = env.minimumScaleFactor;
  s.truncation = env.truncationMode;
  s.language = env.language;
  return s;
}

TextData& TextElement::data(Node& node) const {
  return dataOf(node, content_, look(node));
}

void TextElement::build(Node& node) const {
  auto& d = node.data<TextData>();
  animateTo(node, d.color, d.colorReady, node.env().foregroundOrPrimary());
  const ContentTransition kind = node.env().contentTransition;
  if (node.wasBuiltBefore() && d.content != content_ && !d.content.empty() && kind != ContentTransition::identity) {
    if (auto animation = animationFor(node)) {
      // Keep what was drawn, to fade it out while the new text comes in.
      std::shared_ptr<const TextLayout> old;
      for (auto& [p, f] : d.fits) {
        if (p == d.placed) old = f.layout;
      }
      if (old) {
        TextData::Previous prev;
        prev.layout = old;
        prev.frame = node.frame();
        prev.kind = kind;
        prev.progress.run(0, 1, *animation, presentationTime(node));
        d.previous = std::move(prev);
      }
    }
  }
  if (d.content != content_) d.selected = false;
}

const TextFit& TextElement::fit(Node& node, Proposal p) const {
  auto& d = data(node);
  for (auto& [k, f] : d.fits) {
    if (k == p) return f;
  }
  // Most proposals set the text exactly as a wider or taller one does: offered at least its
  // natural width, text sets as if unconstrained; offered a height it fits in (or one line's
  // worth, when it has one line), as if the height were free. One layout serves them all.
  if (p.height) {
    const TextFit& free = fit(node, {p.width, std::nullopt});
    if (*p.height >= free.size.height || free.lines == 1) return free;
  } else if (p.width) {
    const TextFit& ideal = fit(node, Proposal::ideal());
    if (*p.width >= ideal.size.width) return ideal;
  }
  if (d.fits.size() >= 16) d.fits.clear();
  RoundFits& shared = RoundFits::forThisThread();
  const TextFit* same = TextLayout::savings() ? shared.find(node.tree(), content_, d.look, p) : nullptr;
  if (same) {
    d.fits.emplace_back(p, *same);
  } else {
    d.fits.emplace_back(p, fitText(content_, d.look, p));
    if (node.tree().root() && TextLayout::savings()) shared.add(content_, d.look, p, d.fits.back().second);
  }
  return d.fits.back().second;
}

Size TextElement::measure(Node& node, Proposal p) const {
  return fit(node, p).size;
}

void TextElement::place(Node& node, Rect, Proposal p) const {
  data(node).placed = p;
}

std::optional<double> TextElement::firstBaseline(Node& node, Proposal p) const {
  return fit(node, p).baseline;
}

void TextElement::draw(Node& node, DrawContext& ctx) const {
  auto& d = data(node);
  Rect r = node.shownFrame();
  if (d.color.isRunning(ctx.now)) ctx.keepAnimating();
  Color color = d.color.at(ctx.now);
  if (d.selected) {
    ctx.setSource(node.env().tintOrAccent().opacity(0.25));
    cairo_rectangle(ctx.cr, r.x - 2, r.y, r.width + 4, r.height);
    cairo_fill(ctx.cr);
  }
  double newAlpha = 1, newDy = 0, newScale = 1;
  if (d.previous) {
    auto& prev = *d.previous;
    if (!prev.progress.isRunning(ctx.now)) {
      d.previous.reset();
    } else {
      ctx.keepAnimating();
      double p = std::clamp(prev.progress.at(ctx.now), 0.0, 1.0);
      double oldDy = 0, oldScale = 1;
      if (prev.kind == ContentTransition::numericText) {
        // The old figures roll up and away, the new ones rise in from below.
        double lift = prev.layout->size().height * 0.4;
        oldDy = -lift * p;
        newDy = lift * (1 - p);
      } else if (prev.kind == ContentTransition::symbolReplace) {
        oldScale = 1 - 0.5 * p;
        newScale = 0.5 + 0.5 * p;
      }
      newAlpha = p;
      Rect old = prev.frame;
      old.x = r.x + (r.width - old.width) * (d.look.alignment == TextAlignment::trailing ? 1 : 0);
      old.y = r.y;
      drawLayout(ctx, *prev.layout, old, d.look.alignment, color, 1 - p, oldDy, oldScale);
    }
  }
  if (content_.empty()) return;
  // The layout measured for the placed proposal, so the lines break where layout saw them
  // break; the widest line starts at the frame's leading edge.
  std::shared_ptr<const TextLayout> layout = fit(node, d.placed).layout;
  if (!layout) return;
  drawLayout(ctx, *layout, r, d.look.alignment, color, newAlpha, newDy, newScale);
}

Node* TextElement::hitTest(Node& node, Point p) const {
  if (symbolFont_ || !node.env().textSelectionEnabled || !node.frame().contains(p)) return nullptr;
  return &node;
}

std::unique_ptr<TouchTracker> TextElement::track(Node& node, const TouchInfo&) const {
  if (symbolFont_ || !node.env().textSelectionEnabled || content_.empty()) return nullptr;
  return std::make_unique<SelectTracker>(node);
}

bool TextElement::keyPressed(Node& node, const KeyEvent& e) const {
  if (!isSelected(node)) return false;
  if (e.control && (e.key == "C" || e.key == "c")) {
    copySelection(node);
    return true;
  }
  return false;
}

void TextElement::accessibility(const Node&, AccessibilityInfo& info) const {
  if (!symbolFont_) info.label = content_;
}

bool TextElement::isSelected(const Node& node) {
  auto* d = node.existingData<TextData>();
  return d && d->selected;
}

void TextElement::selectAll(Node& node) {
  auto* self = dynamic_cast<const TextElement*>(&node.impl());
  if (!self || self->content_.empty()) return;
  auto& d = node.data<TextData>();
  d.selected = true;
  node.tree().setNeedsDisplay();
  // The tree's presentations offer the copy in a callout; closing it ends the selection.
  node.tree().textSelected(node);
}

void TextElement::endSelection(Node& node) {
  auto* d = node.existingData<TextData>();
  if (!d) return;
  d->selected = false;
  node.tree().setNeedsDisplay();
}

std::uint64_t TextElement::callout(const Node& node) {
  auto* d = node.existingData<TextData>();
  return d ? d->callout : 0;
}

void TextElement::setCallout(Node& node, std::uint64_t id) {
  node.data<TextData>().callout = id;
}

void TextElement::copySelection(Node& node) {
  auto* self = dynamic_cast<const TextElement*>(&node.impl());
  if (!self || !isSelected(node)) return;
  Pasteboard::general()->setString(self->content_);
}

Text::Text(std::string content) : Element(std::make_shared<TextElement>(std::move(content))) {}

}  // namespace tavro::ui
