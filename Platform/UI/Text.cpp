#include "Platform/UI/Text.h"

#include <cmath>
#include <memory>
#include <vector>

#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/TextElement.h"
#include "Platform/UI/TextLayout.h"

namespace tavro::ui {

// Measurements and the drawn layout outlive rebuilds that leave the text and its style alone:
// most rebuilds of a screen change a few values, not its words.
struct TextData final : NodeData {
  std::string content;
  TextLook look;
  std::vector<std::pair<Proposal, TextFit>> fits;
  Proposal placed;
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

TextData& dataOf(Node& node, const std::string& content, const TextLook& look) {
  auto& d = node.data<TextData>();
  if (d.content != content || d.look != look) {
    d.content = content;
    d.look = look;
    d.fits.clear();
  }
  return d;
}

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
  return s;
}

TextData& TextElement::data(Node& node) const {
  return dataOf(node, content_, look(node));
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
  d.fits.emplace_back(p, fitText(content_, look(node), p));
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
  if (content_.empty()) return;
  auto& d = data(node);
  // The layout measured for the placed proposal, so the lines break where layout saw them
  // break; the widest line starts at the frame's leading edge.
  std::shared_ptr<const TextLayout> layout = fit(node, d.placed).layout;
  if (!layout) return;
  Rect r = node.frame();
  double x = r.x - layout->originX();
  x += alignOffset(horizontal(d.look.alignment), r.width, std::min(r.width, layout->size().width));
  ctx.setSource(node.env().foregroundOrPrimary());
  layout->draw(ctx.cr, x, r.y);
}

Text::Text(std::string content) : Element(std::make_shared<TextElement>(std::move(content))) {}

}  // namespace tavro::ui
