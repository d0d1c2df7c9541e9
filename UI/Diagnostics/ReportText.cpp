#include "UI/Diagnostics/ReportText.h"

namespace tavro::ReportText {

std::string label(std::string_view name) {
  std::string out(name);
  if (out.size() < LABEL_WIDTH) out.resize(LABEL_WIDTH, ' ');
  return out;
}

std::string lastLines(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  // Walk back over `count` line feeds: the line after the count-th one from the end starts the
  // tail, so a log of 2000 lines costs one pass over its end only.
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0;) {
    if (text[start - 1] == '\n' && ++seen == count) break;
    --start;
  }
  return std::string(text.substr(start));
}

}  // namespace tavro::ReportText
