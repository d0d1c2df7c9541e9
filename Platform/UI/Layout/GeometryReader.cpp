/*
 * Builds content from a callback that is given the reader's size and frame, which are known only
 * once place has run. The first build therefore sees a zero size; place stores the real one and
 * marks the node dirty if it differs, so the callback can run again with it.
 */
#include "Platform/UI/Layout/GeometryReader.h"

#include <cmath>

#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

struct GeometryData final : NodeData {
  GeometryProxy built;
};

class GeometryElement final : public ElementImpl {
 public:
  explicit GeometryElement(std::function<Element(const GeometryProxy&)> content) : content_(std::move(content)) {}
  Role role() const override { return Role::geometry; }
  void build(Node& node) const override {
    auto& d = node.data<GeometryData>();
    Element e;
    {
      NodeScope scope(&node);
      e = content_(d.built);
    }
    node.setChild(std::move(e));
  }
  // An open or unbounded direction counts as zero, since the reader has no ideal size to fall back
  // on.
  Size measure(Node&, Proposal p) const override {
    return {p.width && std::isfinite(*p.width) ? *p.width : 0.0,
            p.height && std::isfinite(*p.height) ? *p.height : 0.0};
  }
  void place(Node& node, Rect frame, Proposal) const override {
    auto& d = node.data<GeometryData>();
    // Only the size is compared: a move without a resize updates the stored frame but asks for no
    // rebuild.
    if (d.built.size != frame.size()) node.markDirty();
    d.built = {frame.size(), frame};
    Proposal q = Proposal::of(frame.size());
    Size c = measureContent(node, q);
    placeContent(node, {frame.x, frame.y, c.width, c.height}, q);
  }
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

 private:
  std::function<Element(const GeometryProxy&)> content_;
};

}  // namespace

GeometryReader::GeometryReader(std::function<Element(const GeometryProxy&)> content)
    : Element(std::make_shared<GeometryElement>(std::move(content))) {}

}  // namespace tavro::ui
