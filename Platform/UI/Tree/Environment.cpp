/*
 * Opening an address goes to the action's own handler when a callable one is set, otherwise to the
 * shared system opener.
 */
#include "Platform/UI/Tree/Environment.h"

#include "Platform/System/UrlOpener.h"

namespace tavro::ui {

void OpenURLAction::operator()(const std::string& url, Completion completion) const {
  if (handler_ && *handler_) {
    (*handler_)(url, std::move(completion));
    return;
  }
  UrlOpener::shared()->open(url, std::move(completion));
}

}  // namespace tavro::ui
