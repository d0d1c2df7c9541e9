/*
 * Forwards both session calls to the process-wide companion and returns its answers, keeping no
 * state itself.
 */
#include "Cast/CompanionCastSession.h"

#include "Link/Companion.h"

namespace tavro {

bool CompanionCastSession::isUp() const {
  return Companion::shared().isUp();
}

bool CompanionCastSession::cast(const std::string& action, const std::optional<std::string>& host) {
  return Companion::shared().cast(action, host);
}

}  // namespace tavro
