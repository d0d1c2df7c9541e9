#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// The extension's broadcast states, as published in "cast.state". `idle` is never written: it
// is what a reader assumes when the key is missing or holds an unknown text.
enum class BroadcastState { idle, waiting, connecting, sending, ended };

// The raw text of a state ("idle", "waiting", ...).
std::string_view rawValue(BroadcastState state);
// The state whose raw text is exactly `text` (case-sensitive, no trimming), else none.
std::optional<BroadcastState> broadcastState(std::string_view text);

}  // namespace tavro
