#pragma once

#include <cstdint>
#include <string>

#include "Platform/UI/Drawing/TextLayout.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

struct TextData;

// Text and symbols as nodes: both are set by Pango; symbols in the icon font. A text whose
// content changes under an animation goes over by its content transition; a text marked
// selectable selects all of itself on a double tap or a press and hold, and offers a copy.
class TextElement final : public ElementImpl {
 public:
  // Symbols are drawn this much larger than the text style they stand in, so an icon matches the
  // height of the text beside it.
  static constexpr double SYMBOL_SCALE = 1.2;

  explicit TextElement(std::string content, bool symbolFont = false, std::string symbolName = {});

  Role role() const override { return symbolFont_ ? Role::symbol : Role::text; }
  void build(Node& node) const override;
  Size measure(Node& node, Proposal p) const override;
  void place(Node& node, Rect frame, Proposal p) const override;
  std::optional<double> firstBaseline(Node& node, Proposal p) const override;
  void draw(Node& node, DrawContext& ctx) const override;
  Node* hitTest(Node& node, Point p) const override;
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const override;
  bool keyPressed(Node& node, const KeyEvent& event) const override;
  void accessibility(const Node& node, AccessibilityInfo& info) const override;
  std::string text() const override { return symbolFont_ ? std::string() : content_; }
  std::string symbolName() const override { return symbolName_; }

  TextLook look(const Node& node) const;
  const std::string& content() const { return content_; }

  // Selection of a selectable text (tests and the copy command). Selecting all tells the tree,
  // whose presentations offer the copy; the callout's id is kept with the text.
  static bool isSelected(const Node& node);
  static void selectAll(Node& node);
  static void endSelection(Node& node);
  static void copySelection(Node& node);
  static std::uint64_t callout(const Node& node);
  static void setCallout(Node& node, std::uint64_t id);

 private:
  const TextFit& fit(Node& node, Proposal p) const;
  TextData& data(Node& node) const;

  std::string content_;
  bool symbolFont_;
  std::string symbolName_;
};

}  // namespace tavro::ui
