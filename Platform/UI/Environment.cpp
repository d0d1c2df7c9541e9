/*
 * Runs the handler, or refuses without one, then reports that answer to completion.
 */
#include "Platform/UI/Environment.h"

namespace tavro::ui {

void OpenURLAction::operator()(const std::string& url, const std::function<void(bool)>& completion) const {
  bool accepted = handler_ ? handler_(url) : false;
  if (completion) completion(accepted);
}

}  // namespace tavro::ui
