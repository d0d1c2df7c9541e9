#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/Font.h"
#include "Platform/UI/Layout/Geometry.h"
#include "Platform/UI/Tree/Query.h"

namespace tavro::ui {

class Node;

// A test's handle on a node. It stays valid while the node is in the tree; a rebuild that
// replaces the node makes it invalid (check `isValid()`, or look the node up again).
class NodeRef {
 public:
  explicit NodeRef(Node* node);

  bool isValid() const;
  Node& node() const;

  // The node's own text, or else the first text below it.
  std::string text() const;
  // Every text in the subtree, in tree order.
  std::vector<std::string> texts() const;
  Role role() const;
  std::string symbol() const;
  std::string id() const;
  // The label set on the node or on the nearest ancestor that has one.
  std::string accessibilityLabel() const;
  Rect frame() const;
  // Where it is drawn now (on its way to `frame()` while an animation moves it).
  Rect shownFrame() const;
  bool isHidden() const;
  // The window y of the baseline of the node's first line of text, if it shows text.
  std::optional<double> baseline() const;
  bool isEnabled() const;
  bool isSelectable() const;
  Color foreground() const;
  Font font() const;
  std::optional<int> lineLimit() const;

  // Nodes below this one (not itself), in tree order.
  std::optional<NodeRef> find(const Query& q) const;
  std::vector<NodeRef> findAll(const Query& q) const;

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
};

// Every node of the subtree under `root` (itself included) that matches, in tree order.
std::vector<NodeRef> findNodes(Node* root, const Query& q, bool includeRoot = true);

}  // namespace tavro::ui
