#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cast/CastControl.h"
#include "CastFakes.h"
#include "CastNetSupport.h"
#include "CompanionFixture.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/View.h"

namespace tavro::test {

// A screen of the app on the headless host, over the session and simulated glasses of the
// companion fixture, a cast controller of its own and location sharing, with the three in the
// environment as the app's scene puts them there. The cast controller asks the glasses through
// the session; its receiver, discovery and window are stand-ins writing into `castCalls`, and the
// phone's Wi-Fi address is loopback. Animations settle at once unless a test wants to watch them.
class ScreenFixture : public CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    CastControl::Parts parts;
    parts.receiver = std::make_shared<FakeReceiver>(castCalls);
    parts.discovery = std::make_shared<FakeFinder>(castCalls);
    parts.screen = std::make_shared<FakeScreen>(castCalls);
    cast = CastControl::make(parts);
    CastControl::setSharedForTesting(cast);
  }
  void TearDown() override {
    host.reset();
    CastControl::setSharedForTesting(nullptr);
    CompanionFixture::TearDown();
  }

  // Shows `view` (a session must exist: makeCompanion, startPinned or upAndLetIn first).
  ui::HeadlessHost& show(ui::Element view, ui::Size size = ui::PHONE_SIZE) {
    host.emplace(std::move(view), size);
    host->environmentObject(*companion).environmentObject(*cast).environmentObject(*location);
    host->settleAnimations();
    host->update();
    return *host;
  }

  // Time passes for the session, the glasses and the screen.
  void run(Duration d) {
    if (host) {
      host->advance(d);
    } else {
      clock->advance(d);
    }
  }

  // Whether some visible node shows exactly `text`.
  bool shows(const std::string& text) {
    for (auto& n : host->findAll(ui::Query::byText(text))) {
      if (!n.isHidden()) return true;
    }
    return false;
  }
  bool showsSymbol(const std::string& symbol) {
    for (auto& n : host->findAll(ui::Query::bySymbol(symbol))) {
      if (!n.isHidden()) return true;
    }
    return false;
  }
  // Taps the first visible node showing `text`.
  bool tapText(const std::string& text) {
    for (auto& n : host->findAll(ui::Query::byText(text))) {
      if (!n.isHidden()) return host->tap(n);
    }
    ADD_FAILURE() << "nothing visible shows \"" << text << "\"";
    return false;
  }

  // How many messages of one type reached the glasses since the last clear.
  std::size_t sentToGlasses(std::uint8_t op) const { return toGlasses(op).size(); }

  ScopedLoopbackLan lan;
  std::shared_ptr<CastCalls> castCalls = std::make_shared<CastCalls>();
  std::shared_ptr<CastControl> cast;
  std::optional<ui::HeadlessHost> host;
};

// The live copy of the first view of type V in the tree under `root` (its state and all), or
// null: tests reach a screen's state through it where no control of the screen leads there.
template <class V>
const V* viewIn(ui::Node* root) {
  if (!root) return nullptr;
  if (dynamic_cast<const ui::ViewElement<V>*>(&root->impl())) return root->data<ui::ViewStorage<V>>().view;
  for (const auto& child : root->children()) {
    if (const V* v = viewIn<V>(child.get())) return v;
  }
  return nullptr;
}

// Every live view of type V under `root`, in tree order.
template <class V>
void viewsIn(ui::Node* root, std::vector<const V*>& out) {
  if (!root) return;
  if (dynamic_cast<const ui::ViewElement<V>*>(&root->impl())) out.push_back(root->data<ui::ViewStorage<V>>().view);
  for (const auto& child : root->children()) viewsIn<V>(child.get(), out);
}
template <class V>
std::vector<const V*> viewsIn(ui::Node* root) {
  std::vector<const V*> out;
  viewsIn<V>(root, out);
  return out;
}

}  // namespace tavro::test
