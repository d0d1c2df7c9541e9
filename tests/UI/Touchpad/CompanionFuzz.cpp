// Outside input: messages from the glasses. Simulated glasses on the simulated radio send them,
// so each goes through the framer, the central and the session's bridge to the assistant or to
// `Companion`, and a PAD_FOCUS on to the keyboard mirror in a headless window. The input is a
// series of messages: a type byte, a 16-bit big-endian length and the payload. What must hold:
// the last SYS is the status shown, every CFG reaches its subscribers as sent, every CAM_ACK is
// counted, every PING is answered by a PONG of the same payload, a connected phase has an open
// session, and an open mirror keeps its text and selection inside the field.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Link/PadLink.h"
#include "LinkedSession.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "UI/Touchpad/KeyboardMirror.h"

namespace {

using namespace tavro;
using namespace tavro::ui;
using fuzz::check;

struct MirrorHolder : View<MirrorHolder> {
  std::shared_ptr<PadLink> link;
  KeyboardMirror::Focus* focus = nullptr;
  Element body() const {
    return VStack({KeyboardMirror(link, *focus, true, [](bool) {}).frame(FixedFrame{.height = 1}), Spacer()});
  }
};

// The linked session with the keyboard mirror in a headless window, fed by the session's focus
// messages as the touchpad screen feeds it.
struct World : fuzz::LinkedSession {
  std::shared_ptr<PadLink> pad;
  std::unique_ptr<HeadlessHost> host;
  std::vector<Wire::Dict> cfg;
  Subscription cfgSub;
  std::int64_t acks = 0;

  World() {
    cfgSub = companion->cfgReplies.subscribe([this](const Wire::Dict& d) { cfg.push_back(d); });
    pad = PadLink::make();
    pad->attach(companion);
    MirrorHolder holder;
    holder.link = pad;
    holder.focus = &companion->padFocus;
    host = std::make_unique<HeadlessHost>(holder);
    host->update();
  }

  MirrorTextView& mirror() {
    return dynamic_cast<MirrorTextView&>(*platformViewOf(host->get(Query::byRole(Role::platformView)).node()));
  }
};

struct Message {
  std::uint8_t op;
  Bytes payload;
};

std::vector<Message> messages(const std::uint8_t* data, std::size_t size) {
  std::vector<Message> out;
  for (std::size_t at = 0; at + 3 <= size && out.size() < 64;) {
    const std::uint8_t op = data[at];
    const std::size_t n = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    out.push_back({op, Bytes(data + at + 3, data + at + 3 + n)});
    at += 3 + n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World& w = *new World();  // lives for the process, with its queues
  const std::vector<Message> in = messages(data, size);
  w.sim->clearReceived();
  w.cfg.clear();
  const std::int64_t sysBefore = w.companion->sysSeq();

  std::optional<Bytes> lastSys;
  std::vector<Bytes> pings, cfgs;
  std::int64_t sysCount = 0, ackCount = 0;
  for (const Message& m : in) {
    if (!w.sim->send(m.op, m.payload)) continue;  // more packets than the framer queues
    if (m.op == Wire::SYS) {
      lastSys = m.payload;
      ++sysCount;
    }
    if (m.op == Wire::PING) pings.push_back(m.payload);
    if (m.op == Wire::CFG) cfgs.push_back(m.payload);
    if (m.op == Wire::CAM_ACK) ++ackCount;
  }
  w.clock->advance(std::chrono::milliseconds(500));
  w.host->update();

  check(w.companion->sysSeq() == sysBefore + sysCount, "every SYS counts");
  if (lastSys) check(w.companion->sys() == Wire::parse(*lastSys), "the last SYS is the status shown");
  check(w.cfg.size() == cfgs.size(), "every CFG reaches the subscribers");
  for (std::size_t i = 0; i < std::min(w.cfg.size(), cfgs.size()); ++i) {
    check(w.cfg[i] == Wire::parse(cfgs[i]), "a CFG reaches the subscribers as it was sent");
  }
  w.acks += ackCount;
  if (ackCount > 0) {
    check(w.companion->lastAck() && Wire::integer(*w.companion->lastAck(), "seen") == w.acks,
          "every CAM_ACK is counted");
  }
  std::vector<Bytes> pongs;
  for (const auto& m : w.sim->received()) {
    if (m.op == Wire::PONG) pongs.push_back(m.payload);
  }
  check(pongs == pings, "every PING is answered by a PONG of the same payload");
  const auto phase = w.companion->phase();
  if (phase.kind == Companion::Phase::Kind::connected) check(w.companion->isUp(), "connected means let in");

  MirrorTextView& mirror = w.mirror();
  if (mirror.isLive()) {
    const auto n = static_cast<std::int64_t>(mirror.before().size());
    check(mirror.text() == mirror.before(), "the mirror shows the field's text");
    check(mirror.sentStart() >= 0 && mirror.sentStart() <= n && mirror.sentEnd() >= 0 && mirror.sentEnd() <= n,
          "the mirror's selection lies inside the field");
    const auto shown = mirror.selectedRange();
    check(shown.location >= 0 && shown.length >= 0 && shown.location + shown.length <= n,
          "the shown selection lies inside the text");
  }
  return 0;
}
