#pragma once

#include <chrono>
#include <string>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A button that hands a plain text to the system's share sheet, with a subject and a message for
// the programs that send it on (see tavro::Share). The desktop's sheet saves the text as a file
// and opens no window of its own, so after each share the button shows, in a callout beside
// itself, where the text went ("Saved to <path>", or that it could not be saved) for
// `CALLOUT_TIME`, and logs it.
class ShareLink : public Element {
 public:
  static constexpr Duration CALLOUT_TIME = std::chrono::seconds(2);

  ShareLink(std::string item, std::string subject, std::string message, Element label);
};

}  // namespace tavro::ui
