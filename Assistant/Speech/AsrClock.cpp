/*
 * Converts the shared clock's time since its epoch to milliseconds.
 */
#include "Assistant/Speech/AsrClock.h"

#include "Platform/Dispatch/Clock.h"

namespace tavro {

std::int64_t asrNowMs() {
  return toMs(Clock::shared().now().time_since_epoch());
}

}  // namespace tavro
