#pragma once

#include "LogLines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Link/BleCentral.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "TestClock.h"
#include "TestHome.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro::test {

// A phone and glasses on one simulated radio, on the virtual clock, in a fresh app home.
class BleFixture : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }

  BleCentral& makeCentral() {
    central = std::make_unique<BleCentral>(SimCentralManager::factory([r = radio] { return r->connect(); }));
    central->setListener(events);
    return *central;
  }
  // A central whose manager has reported its first state, then started.
  BleCentral& startCentral() {
    makeCentral();
    run(SimRadio::STATE_REPORT_DELAY);
    central->start();
    clock->settle();
    return *central;
  }
  // Fresh glasses advertise from now on (their first advertisement comes after 100 ms).
  GlassesSim& addGlasses(GlassesSimOptions options = {}) {
    glasses.push_back(std::make_unique<GlassesSim>(radio->connect(), std::move(options)));
    clock->settle();
    return *glasses.back();
  }
  // Pinned glasses the phone knows, linked up; the events and log so far are taken.
  GlassesSim& upWithPinnedGlasses(GlassesSimOptions options = {}) {
    auto& g = addGlasses(std::move(options));
    radio->remember(g.identifier());
    pinInDefaults(g.identifier(), "Ulvo");
    startCentral();
    run(std::chrono::seconds(1));
    EXPECT_TRUE(central->ready());
    events->take();
    LinkLog::clear();
    return g;
  }
  static void pinInDefaults(const Uuid& id, const std::string& name) {
    UserDefaults::standard().set(BleCentral::pinKey, id.upper());
    UserDefaults::standard().set(BleCentral::pinNameKey, name);
  }
  void run(Duration d) { clock->advance(d); }

  // The central's log lines, as "I message" or "W message".
  static std::vector<std::string> centralLog() { return test::logLinesOf(BleCentral::TAG); }
  static bool logged(const std::string& entry) {
    auto log = centralLog();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  ScopedVirtualClock clock;
  ScopedAppHome home;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  std::shared_ptr<LinkEvents> events = std::make_shared<LinkEvents>();
  std::vector<std::unique_ptr<GlassesSim>> glasses;
  std::unique_ptr<BleCentral> central;
};

}  // namespace tavro::test
