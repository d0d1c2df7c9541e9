#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "UI/Home/HomeView.h"
#include "UI/Shell/Kit/ActionTile.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro::test {

// Home on the headless host, over a session and simulated glasses.
class HomeFixture : public ScreenFixture {
 protected:
  using Phase = Companion::Phase;

  const HomeView& home() { return *viewIn<HomeView>(host->root()); }
  // Tall enough for every section without scrolling.
  static constexpr ui::Size TALL{390, 2400};
  void showHome(ui::Size size = TALL) { show(ui::NavigationStack(HomeView()), size); }

  // Glasses that send every message straight back: the phone's HELLO lets it in, and nothing
  // answers a capture, so a test writes the acknowledgements itself.
  void upWithSilentGlasses() {
    GlassesSimOptions o;
    o.echo = true;
    sim = std::make_unique<GlassesSim>(radio->connect(), o);
    clock->settle();
    radio->remember(sim->identifier());
    UserDefaults::standard().set(BleCentral::pinKey, sim->identifier().upper());
    UserDefaults::standard().set(BleCentral::pinNameKey, "Ulvo");
    makeCompanion();
    run(SimRadio::STATE_REPORT_DELAY);
    companion->start();
    run(std::chrono::seconds(1));
    ASSERT_TRUE(companion->isUp()) << companion->phase().describe();
    sim->clearReceived();
  }

  // The session publishes a status report, as a SYS message would.
  void report(Wire::Dict sys) {
    companion->sys = std::move(sys);
    companion->sysSeq = companion->sysSeq() + 1;
    host->update();
  }
  // The session publishes a capture acknowledgement with the next "seen".
  void ack(Wire::Dict fields) {
    fields["seen"] = ++seen;
    companion->lastAck = fields;
    host->update();
  }

  // A tile by its icon asset.
  const ActionTile& tile(const std::string& icon) {
    for (const ActionTile* t : viewsIn<ActionTile>(host->root())) {
      if (t->systemImage == icon) return *t;
    }
    throw std::runtime_error("no tile " + icon);
  }
  // The capture tiles' faces: "p" idle, "B" busy, "A" active, "-" disabled; in display order.
  std::string captureFaces() {
    std::string out;
    for (const char* icon : {"ic_cap_photo", "ic_cap_ar_photo", "ic_cap_video", "ic_cap_ar_video", "ic_cap_screenshot",
                             "ic_cap_screenrec"}) {
      const ActionTile& t = tile(icon);
      out += !t.enabled ? '-' : t.active ? 'A' : t.busy ? 'B' : 'p';
    }
    return out;
  }
  bool tapTile(const std::string& icon) {
    const std::string label = tile(icon).caption();
    for (auto& n : host->findAll(ui::Query::byText(label))) {
      if (!n.isHidden()) return host->tap(n);
    }
    return false;
  }
  std::vector<Wire::Dict> sets() const { return jsonToGlasses(Wire::SET); }
  std::vector<std::string> camActions() const {
    std::vector<std::string> out;
    for (const auto& d : jsonToGlasses(Wire::CAM)) out.push_back(Wire::text(d, "action").value_or("?"));
    return out;
  }
  bool section(const std::string& key) { return shows(SectionHeader::upper(S::t(key))); }

  std::int64_t seen = 0;
};

}  // namespace tavro::test
