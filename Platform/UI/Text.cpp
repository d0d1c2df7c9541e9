#include "Platform/UI/Text.h"

#include <cmath>
#include <memory>
#include <vector>

#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/TextElement.h"
#include "Platform/UI/TextLayout.h"

namespace tavro::ui {

namespace {

struct TextData final : NodeData {
  std::uint64_t generation = 0;
  std::vector<std::pair<Proposal, TextFit>> fits;
  Proposal placed;
  std::unique_ptr<TextLayout> drawn;
  std::optional<Proposal> drawnFor;
};

TextData& dataOf(Node& node) {
  auto& d = node.data<TextData>();
  if (d.generation != node.generation()) {
    d.generation = node.generation();
    d.fits.clear();
    d.drawn.reset();
  }
  return d;
}

}  // namespace

TextElement::TextElement(std::string content, bool symbolFont, std::string symbolName)
    : content_(std::move(content)), symbolFont_(symbolFont), symbolName_(std::move(symbolName)) {}

TextStyleSpec TextElement::spec(const Node& node) const {
  const EnvironmentValues& env = node.env();
  TextStyleSpec s;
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

const TextFit& TextElement::fit(Node& node, Proposal p) const {
  auto& d = dataOf(node);
  for (auto& [q, f] : d.fits) {
    if (q == p) return f;
  }
  if (d.fits.size() >= 8) d.fits.erase(d.fits.begin());
  d.fits.emplace_back(p, fitText(content_, spec(node), p));
  return d.fits.back().second;
}

Size TextElement::measure(Node& node, Proposal p) const { return fit(node, p).size; }

void TextElement::place(Node& node, Rect, Proposal p) const { dataOf(node).placed = p; }

std::optional<double> TextElement::firstBaseline(Node& node, Proposal p) const { return fit(node, p).baseline; }

void TextElement::draw(Node& node, DrawContext& ctx) const {
  if (content_.empty()) return;
  auto& d = dataOf(node);
  TextFit f = fit(node, d.placed);
  Rect r = node.frame();
  // Set exactly as measured (same width, scale and line cut), so the lines break where layout
  // saw them break; the widest line then starts at the frame's leading edge.
  if (!d.drawn || d.drawnFor != d.placed) {
    d.drawn = std::make_unique<TextLayout>(content_, spec(node), f.scale, f.width, f.maxLines);
    d.drawnFor = d.placed;
  }
  double x = r.x - d.drawn->originX();
  if (!f.width) x += alignOffset(HorizontalAlignment(int(spec(node).alignment)), r.width, d.drawn->size().width);
  ctx.setSource(node.env().foregroundOrPrimary());
  d.drawn->draw(ctx.cr, x, r.y);
}

Text::Text(std::string content) : Element(std::make_shared<TextElement>(std::move(content))) {}

}  // namespace tavro::ui
