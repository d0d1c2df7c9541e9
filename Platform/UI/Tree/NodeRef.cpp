/*
 * Looks up nodes in a live tree and reads their properties for tests. A search walks the subtree
 * depth first, parent before children, and wraps each match in a NodeRef, which pairs a raw node
 * pointer with a weak token. The accessors reach the node through node(), which checks the token
 * first, so a stale reference throws instead of touching a node that is gone.
 */
#include "Platform/UI/Tree/NodeRef.h"

#include <functional>
#include <stdexcept>

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

bool Query::matches(const Node& node) const {
  const ElementImpl& e = node.impl();
  if (text && e.text() != *text) return false;
  // An element without text fails even for an empty search string, which find() would otherwise
  // match at position 0.
  if (textContaining && (e.text().empty() || e.text().find(*textContaining) == std::string::npos)) return false;
  if (role && e.role() != *role) return false;
  if (symbol && e.symbolName() != *symbol) return false;
  if (id && (!e.explicitId() || e.explicitId()->text() != *id)) return false;
  if (label && e.accessibilityLabel() != *label) return false;
  return true;
}

std::vector<NodeRef> findNodes(Node* root, const Query& q, bool includeRoot) {
  std::vector<NodeRef> out;
  if (!root) return out;
  // `self` can be false only for the starting node, so leaving out the root still tests everything
  // below it.
  std::function<void(Node*, bool)> walk = [&](Node* n, bool self) {
    if (self && q.matches(*n)) out.emplace_back(n);
    for (auto& c : n->children()) walk(c.get(), true);
  };
  walk(root, includeRoot);
  return out;
}

// A null node gets an empty token, which counts as expired, so the reference is invalid from the
// start.
NodeRef::NodeRef(Node* node) : node_(node), token_(node ? node->liveToken() : std::weak_ptr<bool>()) {}

bool NodeRef::isValid() const {
  return node_ && !token_.expired();
}

Node& NodeRef::node() const {
  if (!isValid()) throw std::logic_error("the node has left the tree");
  return *node_;
}

std::string NodeRef::text() const {
  auto all = texts();
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> NodeRef::texts() const {
  std::vector<std::string> out;
  std::function<void(Node*)> walk = [&](Node* n) {
    if (n->impl().role() == Role::text) out.push_back(n->impl().text());
    for (auto& c : n->children()) walk(c.get());
  };
  walk(&node());
  return out;
}

Role NodeRef::role() const {
  return node().impl().role();
}
std::string NodeRef::symbol() const {
  return node().impl().symbolName();
}

std::string NodeRef::id() const {
  const AnyId* i = node().impl().explicitId();
  return i ? i->text() : std::string();
}

std::string NodeRef::accessibilityLabel() const {
  // The walk starts at the node itself and passes over empty labels.
  for (Node* n = &node(); n; n = n->parent()) {
    std::string l = n->impl().accessibilityLabel();
    if (!l.empty()) return l;
  }
  return {};
}

Rect NodeRef::frame() const {
  return node().frame();
}

Rect NodeRef::shownFrame() const {
  return node().shownFrame();
}

bool NodeRef::isHidden() const {
  return !node().isOnScreen();
}

std::optional<double> NodeRef::baseline() const {
  Node& n = node();
  auto b = n.firstBaseline(n.placedProposal());
  if (!b) return std::nullopt;
  // The baseline is relative to the top of the node: a frame at y 100 with a baseline of 12 gives
  // 112.
  return n.frame().y + *b;
}
bool NodeRef::isEnabled() const {
  return node().env().isEnabled;
}
bool NodeRef::isSelectable() const {
  return node().env().textSelectionEnabled;
}
Color NodeRef::foreground() const {
  return node().env().foregroundOrPrimary();
}
Font NodeRef::font() const {
  return node().env().font;
}
std::optional<int> NodeRef::lineLimit() const {
  return node().env().lineLimit;
}

std::optional<NodeRef> NodeRef::find(const Query& q) const {
  auto all = findNodes(&node(), q, false);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<NodeRef> NodeRef::findAll(const Query& q) const {
  return findNodes(&node(), q, false);
}

}  // namespace tavro::ui
