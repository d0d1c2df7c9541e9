#pragma once

#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// One label and value line: the label on the left, the value on the right (wrapping, aligned to
// the trailing edge, cross-fading when it changes), lined up on their first baselines.
struct TavroKV : ui::View<TavroKV> {
  std::string key;
  std::string value;

  TavroKV(std::string key, std::string value) : key(std::move(key)), value(std::move(value)) {}
  ui::Element body() const;
};

}  // namespace tavro
