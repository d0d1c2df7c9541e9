#pragma once

#include <string>

#include "Platform/UI/Element.h"

namespace tavro::ui {

// A button that hands a plain text to the system's share sheet, with a subject and a message for
// the programs that send it on (see tavro::Share).
class ShareLink : public Element {
 public:
  ShareLink(std::string item, std::string subject, std::string message, Element label);
};

}  // namespace tavro::ui
