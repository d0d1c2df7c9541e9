/*
 * Builds the grouped list: a vertical scroll view around a column of sections, each of which lays
 * out a header and rows and paints the panel behind them. A single layout routine serves both
 * measuring and placing; when it is given a frame it also places the children and stores the row
 * bottoms and panel rectangle. Drawing relies on those stored values, so it follows a placement.
 * Both work on the same flattened list of rows, in which the items of a transparent child count
 * one by one.
 */
#include "Platform/UI/Layout/List.h"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Layout/ScrollView.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

namespace {

// The platform's grouped list: margins, row height and colours.
constexpr double MARGIN = 16;
constexpr double ROW_INSET = 16;
constexpr double ROW_VERTICAL = 11;
constexpr double ROW_MIN_HEIGHT = 44;
constexpr double RADIUS = 10;
constexpr double HEADER_GAP = 6;
constexpr double SECTION_GAP = 24;
constexpr double HAIRLINE = 0.5;

Color groupedBackground() {
  return Color::dynamic(0xF2F2F7, 0x000000);
}
Color panel() {
  return Color::dynamic(0xFFFFFF, 0x1C1C1E);
}

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would turn i into a dotted capital.
std::string upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Children: 0 the header (possibly empty), then the rows.
class SectionElement final : public ElementImpl {
 public:
  SectionElement(Element header, Elements rows) : header_(std::move(header)), rows_(std::move(rows)) {}
  Role role() const override { return Role::section; }

  void build(Node& node) const override {
    auto& d = node.data<SectionData>();
    // Rows know they are rows: buttons in them light the row up instead of dimming their label.
    if (!d.rowEnv || d.parentEnv != node.envPtr()) {
      // Made again only when the parent's environment pointer changes, so the rows keep receiving
      // the same pointer from one build to the next.
      auto env = std::make_shared<EnvironmentValues>(node.env());
      env->inListRow = true;
      d.rowEnv = env;
      d.parentEnv = node.envPtr();
    }
    std::vector<ChildEntry> entries;
    // Added even when empty, because drawing and layout take child 0 as the header and start the
    // rows at index 1.
    entries.push_back({header_, "header", nullptr});
    for (std::size_t i = 0; i < rows_.size(); ++i) entries.push_back({rows_[i], {}, d.rowEnv});
    node.setChildren(std::move(entries));
  }

  Size measure(Node& node, Proposal p) const override { return layout(node, p, nullptr).total; }
  void place(Node& node, Rect frame, Proposal p) const override { layout(node, p, &frame); }
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    if (Node* h = node.child(0)) h->draw(ctx);
    auto& d = node.data<SectionData>();
    std::vector<Node*> rows = rowsOf(node);
    // The rows may have changed since the last placement; the stored bottoms would then not match
    // them, so only the header is drawn.
    if (rows.empty() || rows.size() != d.rowBottoms.size()) return;
    Rect panelRect = d.panel;
    cairo_new_path(ctx.cr);
    RoundedRectangle(RADIUS).addPath(ctx.cr, panelRect);
    ctx.setSource(panel());
    cairo_fill(ctx.cr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (node.tree().hasPressedInside(rows[i])) {
        // A button row held down lights up across the whole row.
        double top = i == 0 ? panelRect.y : d.rowBottoms[i - 1];
        Rect row{panelRect.x, top, panelRect.width, d.rowBottoms[i] - top};
        // Clipped to the panel so that the highlight of the first or last row follows the rounded
        // corners. Restoring before the row is drawn keeps its content unclipped.
        cairo_save(ctx.cr);
        cairo_new_path(ctx.cr);
        RoundedRectangle(RADIUS).addPath(ctx.cr, panelRect);
        cairo_clip(ctx.cr);
        ctx.setSource(Color::dynamic(0xD1D1D6, 0x3A3A3C));
        cairo_rectangle(ctx.cr, row.x, row.y, row.width, row.height);
        cairo_fill(ctx.cr);
        cairo_restore(ctx.cr);
      }
      rows[i]->draw(ctx);
      if (i + 1 < rows.size()) {
        // The hairline lies in the last half point of its own row, so it adds no height, and the
        // last row has none.
        double y = d.rowBottoms[i] - HAIRLINE;
        ctx.setSource(Color::separator());
        cairo_rectangle(ctx.cr, panelRect.x + ROW_INSET, y, panelRect.width - ROW_INSET, HAIRLINE);
        cairo_fill(ctx.cr);
      }
    }
  }

 private:
  struct SectionData final : NodeData {
    std::vector<double> rowBottoms;
    Rect panel;
    EnvPtr parentEnv;
    EnvPtr rowEnv;
  };
  static std::vector<Node*> rowsOf(Node& node) {
    std::vector<Node*> rows;
    for (std::size_t i = 1; i < node.children().size(); ++i) {
      Node* c = node.child(i);
      if (c->isTransparent()) {
        auto inside = c->layoutChildren();
        rows.insert(rows.end(), inside.begin(), inside.end());
      } else {
        rows.push_back(c);
      }
    }
    return rows;
  }
  struct Result {
    Size total;
  };
  // Descends through wrappers with exactly one child. A row that branches before a button or
  // toggle is reached is not a control, even if it holds one.
  static bool isControl(const Node* n) {
    for (;;) {
      Role role = n->impl().role();
      if (role == Role::button || role == Role::toggle) return true;
      if (n->children().size() != 1) return false;
      n = n->child(0);
    }
  }

  Result layout(Node& node, Proposal p, const Rect* frame) const {
    // Offered unbounded width, rows take their ideal width: the panel then fits the widest row.
    const bool bounded = p.width && std::isfinite(*p.width);
    // Margin and inset come off both sides: 375 points offered leave 375 - 2 * 32 = 311 for a row.
    double inner = bounded ? std::max(0.0, *p.width - 2 * (MARGIN + ROW_INSET)) : 0;
    Proposal rowP{bounded ? std::optional<double>(inner) : std::nullopt, std::nullopt};
    double x = frame ? frame->x : 0;
    double y = frame ? frame->y : 0;

    double h = 0;
    Node* header = node.child(0);
    Size hs = measureView(header, rowP);
    // A header without height takes up no gap either, so the panel starts at the top of the
    // section.
    if (hs.height > 0) {
      if (frame) placeView(header, {x + MARGIN + ROW_INSET, y, hs.width, hs.height}, rowP);
      h += hs.height + HEADER_GAP;
    }
    std::vector<Node*> rows = rowsOf(node);
    double panelTop = h;
    double widest = 0;
    std::vector<double> bottoms;
    for (Node* r : rows) {
      r->stackAxis = Axis::vertical;
      Size s = r->measure(rowP);
      widest = std::max(widest, s.width);
      // A 20 high row needs 42 with its padding and is raised to 44, and its content is then
      // placed (44 - 20) / 2 = 12 below the row's top. A 30 high row gets 52.
      double rowH = std::max(ROW_MIN_HEIGHT, s.height + 2 * ROW_VERTICAL);
      // A button row spans the panel, so it takes touches across it.
      double w = bounded && isControl(r) ? std::max(s.width, inner) : s.width;
      if (frame) r->place({x + MARGIN + ROW_INSET, y + h + (rowH - s.height) / 2, w, s.height}, rowP);
      h += rowH;
      bottoms.push_back(y + h);
    }
    if (frame) {
      auto& d = node.data<SectionData>();
      // Stored in the same coordinates as the frame, so draw can use them directly. A mere
      // measuring pass leaves them alone.
      d.rowBottoms = bottoms;
      d.panel = {x + MARGIN, y + panelTop, std::max(0.0, frame->width - 2 * MARGIN), h - panelTop};
    }
    // Adds back what was taken off for the rows, so an unbounded section is 64 wider than its
    // widest row.
    double w = bounded ? *p.width : widest + 2 * (MARGIN + ROW_INSET);
    return {{w, h}};
  }

  Element header_;
  Elements rows_;
};

Element headerText(const std::string& text) {
  // An empty element measures zero, which makes the layout leave out the header gap as well.
  if (text.empty()) return Element();
  return Text(upper(text)).font(Font::footnote()).foregroundColor(Color::secondary());
}

}  // namespace

// The unlimited maximum width makes the column fill the width it is offered, with narrower content
// held at the top leading corner.
List::List(Elements sections)
    : Element(ScrollView(VStack(HorizontalAlignment::leading, SECTION_GAP, std::move(sections))
                             .frame(FlexFrame{.maxWidth = infinity, .alignment = Alignment::topLeading})
                             .padding(Edges::vertical, 20))
                  .background(groupedBackground())) {}

Section::Section(Elements rows) : Section(Element(), std::move(rows)) {}

Section::Section(std::string header, Elements rows) : Section(headerText(header), std::move(rows)) {}

Section::Section(Element header, Elements rows)
    : Element(std::make_shared<SectionElement>(std::move(header), std::move(rows))) {}

}  // namespace tavro::ui
