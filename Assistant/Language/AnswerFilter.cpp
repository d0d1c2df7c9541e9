#include "Assistant/Language/AnswerFilter.h"

namespace tavro {

namespace {

constexpr const char* OPEN = "<think>";
constexpr const char* CLOSE = "</think>";

bool contains(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

}  // namespace

AnswerFilter::Verdict AnswerFilter::step(const std::string& text) {
  if (text.empty()) return Verdict::withhold;
  if (contains(text, "<|im_end|>") || contains(text, "<|endoftext|>")) return Verdict::stop;
  if (contains(text, OPEN)) {
    // A step can open and close a block at once; only an opening after the last closing keeps
    // the answer hidden, or everything after "<think></think>" would be lost.
    std::size_t close = text.rfind(CLOSE);
    inThink_ = close == std::string::npos || text.rfind(OPEN) > close;
    return Verdict::withhold;
  }
  if (inThink_) {
    if (contains(text, CLOSE)) inThink_ = false;
    return Verdict::withhold;
  }
  return Verdict::deliver;
}

}  // namespace tavro
