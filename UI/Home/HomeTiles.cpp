/*
 * Draws the cast and capture tiles and follows a capture from tap to answer. `onCapture` marks the
 * capture as in progress and sends its action, and `applyAck` moves that mark along as the glasses
 * answer. For a still capture the watchdog frees the tiles when no answer comes. `captureMode`
 * names the tile that owns the capture and `recording` tells whether a second tap stops it, so the
 * two have to be kept in step.
 */
#include <chrono>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/Report.h"
#include "UI/Shell/Kit/ActionTile.h"

namespace tavro {

using namespace ui;
using Mode = CastControl::Mode;

Element HomeView::castRow() const {
  const Mode now = cast->mode();
  auto tile = [this, now](const char* icon, const char* key, Mode own) {
    return ActionTile(icon, S::t(key), {.active = now == own, .enabled = now == Mode::none || now == own}, [this, own] {
      if (!requireLink()) return;
      // The mode is read again at the tap, since `now` dates from when the tile was built.
      if (cast->mode() == own) {
        cast->stop();
      } else if (own == Mode::receiving) {
        cast->receive();
      } else {
        cast->sendScreen();
      }
    });
  };
  return HStack(
      10, {tile("ic_cast_receive", "receive", Mode::receiving), tile("ic_cast_send", "send_screen", Mode::sending)});
}

Element HomeView::captureTile(const std::string& icon, const std::string& label, const std::string& action,
                              bool record) const {
  const bool mine = *captureMode == std::optional<std::string>(action);
  // The owning tile is active while recording and busy during a still; the others are disabled
  // until `captureMode` is empty.
  return ActionTile(
      icon, S::t(label),
      {.active = mine && *recording, .busy = mine && !*recording, .enabled = !captureMode->has_value() || mine},
      [this, action, record] { onCapture(action, record); });
}

void HomeView::onCapture(const std::string& action, bool record) const {
  if (!requireLink()) return;
  // Stopping has to come before the check for a running capture, which would swallow the tap. The
  // mark stays until the glasses acknowledge.
  if (*captureMode == std::optional<std::string>(action) && *recording) {
    c->camera("stop");
    return;
  }
  if (captureMode->has_value()) return;
  captureMode = action;
  recording = record;
  c->camera(action);
  // A recording may last longer than the watchdog's 8 s, so only a still gets one.
  if (!record) armWatchdog();
}

void HomeView::armWatchdog() const {
  if (const auto& running = *watchdog) running->cancel();
  // The copies share the screen's values; a cancelled task is never resumed, so it cannot clear
  // a newer capture, and one outliving the screen writes into values nobody shows.
  auto mode = captureMode;
  auto rec = recording;
  watchdog = spawn([mode, rec]() -> Task {
    co_await sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(WATCHDOG_S)));
    if (!*rec) mode = std::nullopt;
  });
}

std::int64_t HomeView::ackCount() const {
  const std::optional<Wire::Dict> ack = c->lastAck();
  return ack ? Report::integer(*ack, "seen").value_or(0) : 0;
}

void HomeView::applyAck() const {
  const std::optional<Wire::Dict> ack = c->lastAck();
  if (!ack || Report::text(*ack, "event") != std::optional<std::string>("capture")) return;
  const std::optional<std::int64_t> seen = Report::integer(*ack, "seen");
  // Any different number counts as new, even a lower one, say 1 after 7.
  if (!seen || *seen == *lastAckSeen) return;
  lastAckSeen = *seen;
  if (const auto& running = *watchdog) running->cancel();
  const std::optional<std::string> state = Report::text(*ack, "state");
  const std::optional<std::string> mode = Report::text(*ack, "mode");
  withAnimation(Animation::spring(0.25, 0, 0), [&] {
    if (state == std::optional<std::string>("recording")) {
      recording = true;
      // Without a mode the tile already marked keeps the recording; with none marked the video
      // tile takes it, so one tile can stop it.
      captureMode = mode ? *mode : captureMode->value_or("video");
    } else if (state == std::optional<std::string>("busy")) {
      recording = false;
      if (mode) captureMode = *mode;
      // The glasses are still at work, so the wait starts over with a full 8 s from this answer.
      armWatchdog();
    } else {
      // Any other state, a missing one included, ends the capture and frees the tiles.
      recording = false;
      captureMode = std::nullopt;
    }
  });
}

}  // namespace tavro
