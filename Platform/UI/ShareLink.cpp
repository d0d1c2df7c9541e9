/*
 * A button whose action owns copies of the three texts and hands them to the shared Share object;
 * a refusal is only logged, not reported to the caller.
 */
#include "Platform/UI/ShareLink.h"

#include "Platform/System/Share.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/UiLog.h"

namespace tavro::ui {

ShareLink::ShareLink(std::string item, std::string subject, std::string message, Element label)
    : Element(Button::acting(
          [item = std::move(item), subject = std::move(subject), message = std::move(message)](Node&) {
            if (!Share::shared()->share({item, subject, message}))
              uiLog(LogLevel::warning, "the text could not be shared");
          },
          std::move(label))) {}

}  // namespace tavro::ui
