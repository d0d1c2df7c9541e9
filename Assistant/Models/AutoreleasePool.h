#pragma once

#include <utility>

namespace tavro {

// Runs `body` in a scope that frees, at its end, what the platform defers freeing. Nothing is
// deferred here, so the body simply runs; the scope marks the loops that read large files block
// by block, whose memory must stay flat.
template <class F>
decltype(auto) autoreleasepoolCompat(F&& body) {
  return std::forward<F>(body)();
}

}  // namespace tavro
