/*
 * Flattens a node tree into the list of elements that assistive technologies read, and names roles
 * as text. The walk goes depth first, gathering what each node says down a chain of single
 * children, and emits one element where the chain ends or a node asks to be read as one. Labels of
 * a combined view are collected by a second descent and joined with commas.
 */
#include "Platform/UI/Input/Accessibility.h"

#include <functional>

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// What a node says, with what the modifiers on its single-child chain say about it.
AccessibilityInfo infoOf(const Node& n) {
  AccessibilityInfo info;
  n.impl().accessibility(n, info);
  return info;
}

void labelsOf(const Node& n, std::vector<std::string>& out) {
  AccessibilityInfo info = infoOf(n);
  // A hidden node takes its whole subtree out of the joined label.
  if (info.hidden) return;
  if (info.label && (!info.children || n.impl().role() == Role::text)) {
    if (!info.label->empty()) out.push_back(*info.label);
    // Text ends the descent here, so its label is not followed by labels from below it.
    if (n.impl().role() == Role::text || info.children == AccessibilityChildren::ignore) return;
  }
  for (const auto& c : n.children()) labelsOf(*c, out);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += ", ";
    s += p;
  }
  return s;
}

}  // namespace

std::vector<AccessibilityElement> accessibilityElements(Node* root) {
  std::vector<AccessibilityElement> out;
  // Modifiers wrap views from outside in: what an outer one says applies to the element the
  // chain ends in, so a chain of single children is read as one.
  std::function<void(Node*, AccessibilityInfo)> walk = [&](Node* n, AccessibilityInfo inherited) {
    if (n->isHidden()) return;
    AccessibilityInfo own = infoOf(*n);
    if (own.hidden || inherited.hidden) return;
    if (own.label) inherited.label = own.label;
    if (own.value) inherited.value = own.value;
    // The outermost setting stands for children and, below, for the action: an outer `contain`
    // holds against an inner `ignore` on the same chain. Traits add up instead.
    if (own.children && !inherited.children) inherited.children = own.children;
    inherited.traits = inherited.traits | own.traits;
    if (own.action && !inherited.action) inherited.action = own.action;

    const bool leafText = n->impl().role() == Role::text || n->impl().role() == Role::image;
    if (inherited.children == AccessibilityChildren::ignore || inherited.children == AccessibilityChildren::combine ||
        leafText || n->children().empty()) {
      AccessibilityElement e;
      // An explicit label replaces the joined one. Without it, children labelled "Mail" and "3
      // new" read as "Mail, 3 new".
      if (inherited.children == AccessibilityChildren::combine && !inherited.label) {
        std::vector<std::string> parts;
        for (const auto& c : n->children()) labelsOf(*c, parts);
        e.label = joined(parts);
      } else {
        e.label = inherited.label.value_or(std::string());
      }
      e.value = inherited.value.value_or(std::string());
      e.traits = inherited.traits;
      e.action = inherited.action;
      // The frame is that of the node where the walk stopped, not of the wrapper that supplied the
      // label.
      e.frame = n->frame();
      e.node = n;
      // Plain containers and spacers with no label, action or trait would be empty stops, so they
      // are left out.
      if (!e.label.empty() || e.action || e.traits != AccessibilityTraits::none) out.push_back(std::move(e));
      return;
    }
    // A container passes on what it says only through a chain of one child.
    AccessibilityInfo pass = n->children().size() == 1 ? inherited : AccessibilityInfo{};
    if (n->children().size() != 1) pass.hidden = false;
    // Children are visited in tree order, which is what gives the list its reading order.
    for (const auto& c : n->children()) walk(c.get(), pass);
  };
  if (root) walk(root, {});
  return out;
}

// With no default case, a compiler that checks switches can point out a role left out; a value
// outside the enum gives "?".
const char* toString(Role role) {
  switch (role) {
    case Role::none: return "node";
    case Role::view: return "view";
    case Role::text: return "text";
    case Role::image: return "image";
    case Role::symbol: return "symbol";
    case Role::shape: return "shape";
    case Role::color: return "color";
    case Role::spacer: return "spacer";
    case Role::divider: return "divider";
    case Role::stack: return "stack";
    case Role::scroll: return "scroll";
    case Role::list: return "list";
    case Role::section: return "section";
    case Role::geometry: return "geometry";
    case Role::button: return "button";
    case Role::toggle: return "toggle";
    case Role::slider: return "slider";
    case Role::picker: return "picker";
    case Role::progress: return "progress";
    case Role::navigation: return "navigation";
    case Role::presentation: return "presentation";
    case Role::platformView: return "platform view";
  }
  return "?";
}

}  // namespace tavro::ui
