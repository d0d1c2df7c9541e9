#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompanionFixture.h"
#include "Link/PadLink.h"
#include "Platform/System/Haptics.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "ScopedService.h"
#include "Tools/GlassesSim/GlassesProtocol.h"
#include "UI/Touchpad/PadTouchView.h"

namespace tavro::test {

// The pad's touch surface on a screen (the other platform view there is the 1-point keyboard
// mirror).
inline ui::NodeRef padSurfaceIn(ui::HeadlessHost& host) {
  for (auto& n : host.findAll(ui::Query::byRole(ui::Role::platformView))) {
    if (dynamic_cast<PadTouchView*>(ui::platformViewOf(n.node()))) return n;
  }
  throw std::runtime_error("no pad on the screen");
}

// The touchpad's views against simulated glasses that are linked up and let in: what the phone
// sends reaches the glasses' protocol, which keeps every PAD; haptics are recorded.
class TouchpadFixture : public CompanionFixture {
 protected:
  using Lines = std::vector<std::string>;

  void SetUp() override {
    CompanionFixture::SetUp();
    upAndLetIn();
    link = PadLink::make();
    link->attach(companion);
    clock->settle();
  }

  // The PAD messages that reached the glasses since the last call, as the glasses describe them
  // ("PAD button 1 down"); waits long enough for the link to carry them.
  Lines pads() {
    run(std::chrono::milliseconds(100));
    Lines out;
    auto all = glasses->recordsOf(Wire::PAD);
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(GlassesProtocol::describePad(all[i]));
    seen_ = all.size();
    return out;
  }
  // The same as raw payloads.
  std::vector<Bytes> padBytes() {
    run(std::chrono::milliseconds(100));
    auto all = glasses->recordsOf(Wire::PAD);
    std::vector<Bytes> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  std::shared_ptr<PadLink> link;
  ScopedService<Haptics, RecordingHaptics> haptics;

 private:
  std::size_t seen_ = 0;
};

}  // namespace tavro::test
