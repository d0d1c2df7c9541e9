/*
 * Translates broadcast states to and from their raw texts through one table, so the two directions
 * cannot disagree and a new state needs a single row.
 */
#include "Cast/BroadcastState.h"

#include <array>
#include <utility>

namespace tavro {

namespace {

constexpr std::array<std::pair<BroadcastState, std::string_view>, 5> RAW{{
    {BroadcastState::idle, "idle"},
    {BroadcastState::waiting, "waiting"},
    {BroadcastState::connecting, "connecting"},
    {BroadcastState::sending, "sending"},
    {BroadcastState::ended, "ended"},
}};

}  // namespace

std::string_view rawValue(BroadcastState state) {
  for (const auto& [s, text] : RAW) {
    if (s == state) return text;
  }
  // Reached only by a value with no row in the table.
  return "idle";
}

std::optional<BroadcastState> broadcastState(std::string_view text) {
  for (const auto& [s, raw] : RAW) {
    if (raw == text) return s;
  }
  return std::nullopt;
}

}  // namespace tavro
