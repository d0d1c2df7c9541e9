#pragma once

#include <string>

namespace tavro {

// What one step of an answer does with the text it released: a stop marker ends the answer and
// think blocks stay hidden. A marker counts only inside the text of one step.
class AnswerFilter final {
 public:
  enum class Verdict { deliver, withhold, stop };

  Verdict step(const std::string& text);
  // Inside a think block: whatever is still pending at the end stays hidden too.
  bool inThink() const { return inThink_; }

 private:
  bool inThink_ = false;
};

}  // namespace tavro
