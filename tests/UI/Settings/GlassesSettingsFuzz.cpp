// Outside input: the glasses' settings screens, which the glasses describe as JSON in CFG replies.
// The browser opens over the linked session in a headless window; the simulated glasses answer
// its first request (the list of screens) with the input's first part and, once the first entry
// is tapped, the screen request with the rest (the input is cut at its first NUL byte; each
// object gets the awaited token unless it brings one). The window is laid out and drawn. What
// must hold: a slider shows a position from 0 to 100 % whatever value its row brings, and nothing
// the glasses write ends the browser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LinkedSession.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "UI/Settings/GlassesSettingsView.h"

namespace {

using namespace tavro;
using namespace tavro::ui;
using fuzz::check;

// The glasses' reply to their last settings request: the part as JSON, the request's token added
// to an object that has none; a part that is no JSON goes as its bytes.
void answer(fuzz::LinkedSession& w, std::string_view part) {
  std::optional<Wire::Dict> last;
  for (const auto& m : w.sim->received()) {
    if (m.op == Wire::CFG_GET) last = Wire::parse(m.payload);
  }
  Wire::Dict reply = Wire::Dict::parse(part, nullptr, false);
  if (reply.is_object() && !reply.contains("token") && last && last->contains("token")) {
    reply["token"] = (*last)["token"];
    w.sim->send(Wire::CFG, Wire::json(reply));
  } else {
    w.sim->send(Wire::CFG, Bytes(part.begin(), part.end()));
  }
}

// A percentage on screen above 100 can only be a text the glasses wrote; a slider's own position
// lies in 0..100 whatever value the row brings.
void checkSliders(HeadlessHost& host, std::string_view input) {
  for (const NodeRef& n : host.findAll(Query::containing("%"))) {
    const std::string t = n.text();
    if (t.size() < 2 || t.size() > 12 || t.find_first_not_of("0123456789") != t.size() - 1) continue;
    if (std::stoll(t.substr(0, t.size() - 1)) > 100) {
      check(input.find(t) != std::string_view::npos, "a slider shows a position from 0 to 100 %");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::LinkedSession& w = *new fuzz::LinkedSession();  // lives for the process, with its queues
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view list = input.substr(0, cut);
  const std::string_view shown = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  HeadlessHost host(GlassesSettingsView(), PHONE_SIZE);
  host.environmentObject(*w.companion);
  host.settleAnimations();
  host.update();
  w.sim->clearReceived();
  host.advance(std::chrono::milliseconds(300));
  answer(w, list);
  host.advance(std::chrono::milliseconds(300));
  checkSliders(host, input);
  if (cut != std::string_view::npos && host.tap(Query::bySymbol("chevron.right"))) {
    host.advance(std::chrono::milliseconds(300));
    answer(w, shown);
    host.advance(std::chrono::milliseconds(300));
    checkSliders(host, input);
  }
  (void)host.render(Appearance::dark, 0.25);
  return 0;
}
