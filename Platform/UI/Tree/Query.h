/*
 * Describes the nodes a test wants as a set of optional criteria, which matches() joins with a
 * logical and. A query with nothing set matches every node.
 */
#pragma once

#include <optional>
#include <string>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

class Node;

// What a test looks for in a tree. Every field that is set must match.
struct Query {
  std::optional<std::string> text = std::nullopt;
  // Substring search, unlike `text`, which compares the whole string.
  std::optional<std::string> textContaining = std::nullopt;
  std::optional<Role> role = std::nullopt;
  std::optional<std::string> symbol = std::nullopt;
  std::optional<std::string> id = std::nullopt;
  std::optional<std::string> label = std::nullopt;

  // Each factory sets one criterion; set further fields on the result to narrow it.
  static Query byText(std::string t) { return {.text = std::move(t)}; }
  static Query containing(std::string t) { return {.textContaining = std::move(t)}; }
  static Query byRole(Role r) { return {.role = r}; }
  static Query bySymbol(std::string s) { return {.symbol = std::move(s)}; }
  static Query byId(std::string i) { return {.id = std::move(i)}; }
  static Query byLabel(std::string l) { return {.label = std::move(l)}; }

  bool matches(const Node& node) const;
};

}  // namespace tavro::ui
