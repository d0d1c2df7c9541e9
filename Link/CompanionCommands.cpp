// The outgoing side of the session: the one path to the glasses, the JSON commands with their
// request tokens, the status poll, pairing, the touchpad's gate and MIC_ON / MIC_OFF.
#include "Link/Companion.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace {

// The voice stream the assistant decodes (its Opus decoder's rate and bit rate).
constexpr int VOICE_RATE = 16000;
constexpr int VOICE_BITRATE = 24000;

}  // namespace

bool Companion::send(std::uint8_t op, std::span<const std::uint8_t> payload) {
  return ble_->send(op, payload);
}

bool Companion::sendJson(std::uint8_t op, Wire::Dict object) {
  if (!ble_->ready()) {
    LinkLog::warn(TAG, Wire::name(op) + ": the glasses are not connected");
    return false;
  }
  if (!object.is_object()) object = Wire::Dict::object();
  if (!object.contains("token")) object["token"] = ++token_;
  return send(op, Wire::json(object));
}

void Companion::set(const std::string& key, Wire::Dict value) {
  sendJson(Wire::SET, Wire::Dict{{key, std::move(value)}});
}

void Companion::camera(const std::string& action) {
  sendJson(Wire::CAM, Wire::Dict{{"action", action}});
}

bool Companion::cast(const std::string& action, const std::optional<std::string>& host) {
  Wire::Dict object{{"action", action}};
  if (host) object["host"] = *host;
  return sendJson(Wire::CAST, std::move(object));
}

bool Companion::askLog(const std::string& kind, std::int64_t lines) {
  if (!isUp()) return false;
  logText = std::nullopt;
  return sendJson(Wire::LOG_GET, Wire::Dict{{"kind", kind}, {"lines", lines}});
}

bool Companion::pad(std::span<const std::uint8_t> payload, bool motion) {
  if (!ble_->ready()) return false;
  if (motion && ble_->backlog() > MOTION_BACKLOG_LIMIT) return false;
  return ble_->send(Wire::PAD, payload);
}

void Companion::watch(bool on) {
  pollTimer_ = Timer();  // the old handle cancels as it goes
  if (!on) return;
  refresh();
  std::weak_ptr<Companion> weak = weak_from_this();
  pollTimer_ = DispatchQueue::main().repeating(POLL_INTERVAL, [weak] {
    DispatchQueue::main().async([weak] {
      if (auto c = weak.lock()) c->refresh();
    });
  });
}

void Companion::refresh() {
  if (isUp()) sendJson(Wire::SYS_GET, Wire::Dict::object());
}

void Companion::kick() {
  ble_->kick();
}

void Companion::pair(const SeenGlasses& glasses) {
  // Pairing the glasses the link is already up with makes no link event: the phase stays
  // connected rather than searching until the link next drops.
  const bool same = isUp() && ble_->pinnedId() == glasses.id;
  ble_->listGlasses(false);
  ble_->pin(glasses.id, glasses.name);
  if (!same) phase = Phase::searching(S::t("looking_for_glasses"));
}

void Companion::unbind() {
  ble_->unpin();
  accepted_ = false;
  locationWish_ = false;
  sys = Wire::Dict::object();
  phase = Phase::notPaired();
}

void Companion::listGlasses(bool on) {
  ble_->listGlasses(on);
}

void Companion::setMic(bool want, bool quiet) {
  const bool carry = want && canCarry();
  if (want && !carry && !micOn_ && !quiet) {
    LinkLog::note(TAG,
                  "not carrying the assistant: no ASR language or no language model on this "
                  "phone yet — the glasses keep it");
  }
  if (micOn_ == carry) return;
  micOn_ = carry;
  if (!carry) {
    if (send(Wire::MIC_OFF, {})) LinkLog::note(TAG, "MIC_OFF — the glasses run the assistant themselves");
  } else {
    Wire::Dict mic{{"rate", VOICE_RATE}, {"codec", "opus"}, {"bitrate", VOICE_BITRATE}};
    if (send(Wire::MIC_ON, Wire::json(mic))) LinkLog::note(TAG, "MIC_ON — the phone carries the assistant");
  }
}

}  // namespace tavro
