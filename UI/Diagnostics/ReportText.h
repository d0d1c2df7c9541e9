#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

// The shape the diagnostic text reports share: one fact a line, each line a fixed English label
// filled with spaces to 14 columns and its value.
namespace ReportText {

inline constexpr std::size_t LABEL_WIDTH = 14;

// `name` filled with spaces to the label width.
std::string label(std::string_view name);

// The last `count` lines of `text` cut at every line feed (empty lines counted), joined again
// with line feeds; all of them when there are fewer.
std::string lastLines(std::string_view text, std::size_t count);

}  // namespace ReportText

}  // namespace tavro
