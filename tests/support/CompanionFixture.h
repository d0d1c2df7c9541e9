#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Link/Companion.h"
#include "Link/ModelFacts.h"
#include "Link/PadLink.h"
#include "Link/PhoneLocation.h"
#include "LogLines.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/LocalNotify/RecordingNotifications.h"
#include "Platform/Location/SimLocation.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"
#include "RecordingBrain.h"
#include "TestClock.h"
#include "TestHome.h"
#include "Tools/GlassesSim/GlassesProtocol.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro::test {

// The session against simulated glasses that speak the protocol, on the simulated radio and the
// virtual clock, in a fresh app home; the assistant is a recording one, location comes from a
// simulated service and notifications are recorded.
class CompanionFixture : public ::testing::Test {
 protected:
  using Lines = std::vector<std::string>;

  void SetUp() override {
    LinkLog::clear();
    Application::shared().resetForTesting();
    ModelFacts::install({});
  }
  void TearDown() override {
    Companion::setSharedForTesting(nullptr);
    PhoneLocation::setSharedForTesting(nullptr);
    ModelFacts::install({});
    Application::shared().resetForTesting();
  }

  // A session whose central reaches this radio; `withBrain` false gives it no assistant.
  Companion& makeCompanion(bool withBrain = true) {
    location = PhoneLocation::make({world->factory(), notifications});
    Companion::Parts parts;
    parts.central = SimCentralManager::factory([r = radio] { return r->connect(); });
    if (withBrain) {
      parts.brain = assistant ? assistant : RecordingBrain::factory(brain);
    } else {
      parts.brain = [](CompanionBrain::Send) { return std::shared_ptr<CompanionBrain>(); };
    }
    parts.location = location;
    companion = Companion::make(std::move(parts));
    Companion::setSharedForTesting(companion);
    PhoneLocation::setSharedForTesting(location);
    return *companion;
  }

  // Glasses advertising from now on, speaking the protocol.
  GlassesProtocol& addGlasses(GlassesProtocolOptions protocol = {}, GlassesSimOptions options = {}) {
    sim = std::make_unique<GlassesSim>(radio->connect(), std::move(options));
    glasses = GlassesProtocol::attach(*sim, std::move(protocol));
    clock->settle();
    return *glasses;
  }

  // Pinned glasses the phone knows, and a session that has started; the link comes up within
  // about 200 ms.
  void startPinned(GlassesProtocolOptions protocol = {}, bool withBrain = true, GlassesSimOptions options = {}) {
    addGlasses(std::move(protocol), std::move(options));
    radio->remember(sim->identifier());
    UserDefaults::standard().set(BleCentral::pinKey, sim->identifier().upper());
    UserDefaults::standard().set(BleCentral::pinNameKey, "Ulvo");
    makeCompanion(withBrain);
    run(SimRadio::STATE_REPORT_DELAY);
    companion->start();
  }

  // The same, linked up and let in. The log and what the glasses received so far are taken.
  void upAndLetIn(GlassesProtocolOptions protocol = {}, bool withBrain = true, GlassesSimOptions options = {}) {
    startPinned(std::move(protocol), withBrain, std::move(options));
    run(std::chrono::seconds(1));
    ASSERT_TRUE(companion->isUp()) << companion->phase().describe();
    sim->clearReceived();
    LinkLog::clear();
    if (brain) brain->take();
  }

  void run(Duration d) { clock->advance(d); }

  // Holds the radio's credits: a first message spends the 12 a link starts with, and `waiting`
  // payload bytes (at most 12 packets of 178 at the MTU of 185) wait behind it, with their headers.
  void holdBacklog(std::size_t waiting) {
    radio->holdCredits(sim->identifier(), true);
    ASSERT_TRUE(companion->send(Wire::STATE, Bytes(12 * 178, 1)));
    ASSERT_TRUE(companion->send(Wire::STATE, Bytes(waiting, 2)));
    clock->settle();
    ASSERT_EQ(companion->ble().backlog(),
              static_cast<std::int64_t>(waiting + Framer::packetsFor(waiting, 185) * Wire::HDR));
  }
  void releaseBacklog() { radio->holdCredits(sim->identifier(), false); }

  // The messages of one type that reached the glasses since the last clear.
  std::vector<Bytes> toGlasses(std::uint8_t op) const {
    std::vector<Bytes> out;
    for (const auto& m : sim->received()) {
      if (m.op == op) out.push_back(m.payload);
    }
    return out;
  }
  std::vector<Wire::Dict> jsonToGlasses(std::uint8_t op) const {
    std::vector<Wire::Dict> out;
    for (const auto& p : toGlasses(op)) out.push_back(Wire::parse(p));
    return out;
  }
  std::vector<std::string> namesToGlasses() const {
    std::vector<std::string> out;
    for (const auto& m : sim->received()) out.push_back(Wire::name(m.op));
    return out;
  }

  // Phone can carry the assistant (or not) from now on.
  static void phoneHasModels(bool languages, bool languageModel) {
    ModelFacts facts;
    facts.transcribableLangs = [languages] { return languages ? Lines{"en"} : Lines{}; };
    facts.llmModel = [languageModel]() -> std::optional<std::filesystem::path> {
      if (!languageModel) return std::nullopt;
      return std::filesystem::path("/models/Qwen2.5-0.5B-Instruct-Q4_0.gguf");
    };
    ModelFacts::install(facts);
  }

  ScopedVirtualClock clock;
  ScopedAppHome home;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  std::shared_ptr<SimLocation> world = SimLocation::make(LocationAuthorization::always);
  std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();
  std::shared_ptr<RecordingBrain> brain;
  // The assistant the session makes in place of the recording one, when set.
  CompanionBrain::Factory assistant;
  std::shared_ptr<PhoneLocation> location;
  std::shared_ptr<Companion> companion;
  std::unique_ptr<GlassesSim> sim;
  std::shared_ptr<GlassesProtocol> glasses;
};

}  // namespace tavro::test
