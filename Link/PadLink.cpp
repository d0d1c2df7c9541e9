/*
 * Encodes touchpad input as PAD payloads and hands them to the attached Companion from one serial
 * queue. Gestures are posted as jobs, so the pending motion, the flush flag and the companion are
 * touched on that queue alone and need no lock. Motion takes a longer path: `move` adds to a sum
 * that a delayed `flush` sends. Until `attach` has run, `send` returns false.
 */
#include "Link/PadLink.h"

#include <algorithm>

#include "Link/Companion.h"
#include "Link/Wire.h"

namespace tavro {

namespace {

// Keeps the low byte in two's complement: -1 becomes 0xFF. Larger values are cut, so `scroll`
// clamps to ±127 first.
std::uint8_t s8(std::int64_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}

std::int64_t sign(std::int64_t v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

Bytes rangePayload(std::uint8_t type, std::int64_t start, std::int64_t end) {
  Bytes p{type};
  appendBE(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(start & 0xFFFFFFFF)));
  appendBE(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(end & 0xFFFFFFFF)));
  return p;
}

}  // namespace

std::shared_ptr<PadLink> PadLink::make() {
  return std::shared_ptr<PadLink>(new PadLink());
}

std::int64_t PadLink::clamp16(std::int64_t v) {
  return std::clamp(v, -MOTION_LIMIT, MOTION_LIMIT);
}

Bytes PadLink::movePacket(std::int64_t dx, std::int64_t dy) {
  Bytes p{Wire::PAD_MOVE};
  appendBE(p, static_cast<std::int16_t>(dx));
  appendBE(p, static_cast<std::int16_t>(dy));
  return p;
}

bool PadLink::send(const Bytes& payload, bool motion) {
  return companion_ && companion_->pad(payload, motion);
}

void PadLink::attach(std::shared_ptr<Companion> companion) {
  io_.async([self = shared_from_this(), companion = std::move(companion)]() mutable {
    self->companion_ = std::move(companion);
  });
}

void PadLink::move(std::int64_t dx, std::int64_t dy) {
  io_.async([self = shared_from_this(), dx, dy] {
    self->pdx_ += dx;
    self->pdy_ += dy;
    // The first move starts the frame's timer; later ones only add to the sum it will send.
    if (!self->flushQueued_) {
      self->flushQueued_ = true;
      self->schedule();
    }
  });
}

void PadLink::schedule() {
  io_.asyncAfter(FRAME, [self = shared_from_this()] { self->flush(); });
}

void PadLink::flush() {
  flushQueued_ = false;
  if (pdx_ == 0 && pdy_ == 0) return;
  const std::int64_t cx = clamp16(pdx_);
  const std::int64_t cy = clamp16(pdy_);
  // Only what was accepted is subtracted. A sum of 50000 goes out as 32000 now and 18000 in the
  // next frame; after a refusal the whole sum waits.
  if (send(movePacket(cx, cy), true)) {
    pdx_ -= cx;
    pdy_ -= cy;
  }
  // The rest needs its own timer, since no further `move` may come to start one.
  if (pdx_ != 0 || pdy_ != 0) {
    flushQueued_ = true;
    schedule();
  }
}

// Sends pending motion ahead of a button, so the press lands where the pointer has got to. It is
// not marked as motion, so the backlog limit in `Companion::pad` does not hold it back. A rest
// beyond the clamp goes with the flush already scheduled.
void PadLink::flushNow() {
  if (pdx_ == 0 && pdy_ == 0) return;
  const std::int64_t cx = clamp16(pdx_);
  const std::int64_t cy = clamp16(pdy_);
  send(movePacket(cx, cy));
  pdx_ -= cx;
  pdy_ -= cy;
}

void PadLink::button(std::int64_t code, bool down) {
  io_.async([self = shared_from_this(), code, down] {
    self->flushNow();
    self->send(Bytes{Wire::PAD_BTN, s8(code), static_cast<std::uint8_t>(down ? 1 : 0)});
  });
}

void PadLink::click(std::int64_t code) {
  button(code, true);
  // Sent directly and not through `button`, so motion made during the hold is not flushed before
  // the release but keeps to its own frame.
  io_.asyncAfter(CLICK_HOLD, [self = shared_from_this(), code] { self->send(Bytes{Wire::PAD_BTN, s8(code), 0}); });
}

void PadLink::page(std::int64_t dx, std::int64_t dy) {
  // Only the direction is sent: dx = -7 becomes 0xFF and dy = 0 stays 0.
  io_.async([self = shared_from_this(), dx, dy] { self->send(Bytes{Wire::PAD_PAGE, s8(sign(dx)), s8(sign(dy))}); });
}

void PadLink::scroll(std::int64_t dx, std::int64_t dy) {
  io_.async([self = shared_from_this(), dx, dy] {
    self->send(Bytes{Wire::PAD_SCROLL, s8(std::clamp(dx, -SCROLL_LIMIT, SCROLL_LIMIT)),
                     s8(std::clamp(dy, -SCROLL_LIMIT, SCROLL_LIMIT))});
  });
}

void PadLink::key(std::int64_t code) {
  io_.async([self = shared_from_this(), code] {
    Bytes p{Wire::PAD_KEY};
    appendBE(p, static_cast<std::uint16_t>(code & 0xFFFF));
    self->send(p);
  });
}

void PadLink::edit(std::int64_t start, std::int64_t end, const std::string& text) {
  Bytes p = rangePayload(Wire::PAD_EDIT, start, end);
  p.insert(p.end(), text.begin(), text.end());
  io_.async([self = shared_from_this(), p = std::move(p)] { self->send(p); });
}

void PadLink::select(std::int64_t start, std::int64_t end) {
  io_.async([self = shared_from_this(), p = rangePayload(Wire::PAD_SEL, start, end)] { self->send(p); });
}

void PadLink::session(bool on) {
  io_.async([self = shared_from_this(), on] {
    self->send(Bytes{Wire::PAD_IME, static_cast<std::uint8_t>(on ? 1 : 0)});
  });
}

}  // namespace tavro
