#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

class Node;

// How a view's children are seen by assistive technologies.
enum class AccessibilityChildren {
  ignore,   // the view is one element; its children are not read
  combine,  // the view is one element reading its children's labels together
  contain   // the children are elements of their own inside the view
};

enum class AccessibilityTraits : unsigned { none = 0, isButton = 1, isHeader = 2, isSelected = 4, isImage = 8 };
constexpr AccessibilityTraits operator|(AccessibilityTraits a, AccessibilityTraits b) {
  return AccessibilityTraits(unsigned(a) | unsigned(b));
}
constexpr bool has(AccessibilityTraits set, AccessibilityTraits t) {
  return (unsigned(set) & unsigned(t)) != 0;
}

// What one node says about itself (filled by its element and the modifiers around it).
struct AccessibilityInfo {
  std::optional<std::string> label;
  std::optional<std::string> value;
  bool hidden = false;
  std::optional<AccessibilityChildren> children;
  AccessibilityTraits traits = AccessibilityTraits::none;
  std::function<void()> action;  // the default action (a button's press)
};

// One element as assistive technologies see the tree.
struct AccessibilityElement {
  std::string label;
  std::string value;
  AccessibilityTraits traits = AccessibilityTraits::none;
  Rect frame;
  std::function<void()> action;
  Node* node = nullptr;
};

// The elements of the subtree under `root`, in reading order: hidden subtrees are left out, a
// view that ignores or combines its children is one element, texts and images without a label of
// their own speak for themselves.
std::vector<AccessibilityElement> accessibilityElements(Node* root);

}  // namespace tavro::ui
