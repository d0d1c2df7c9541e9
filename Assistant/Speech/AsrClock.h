#pragma once

#include <cstdint>

namespace tavro {

// Whole milliseconds of the monotonic clock, for every load and inference timing of the speech
// engines. A difference clock only: callers subtract two readings. It follows `Clock::shared()`,
// so tests that install a virtual clock control the timings too.
std::int64_t asrNowMs();

}  // namespace tavro
