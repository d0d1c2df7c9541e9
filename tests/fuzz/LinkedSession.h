#pragma once

// The session linked to simulated glasses on the simulated radio and the virtual clock, in an
// app home inside the fuzz scratch folder, for the targets whose input the glasses send. The
// glasses send only what the target tells them to; the assistant is a recording one. Made once
// per process (its queues live until the end).
#include <chrono>
#include <memory>

#include "FuzzSupport.h"
#include "Link/BleCentral.h"
#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/LocalNotify/RecordingNotifications.h"
#include "Platform/Location/SimLocation.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/SystemLog.h"
#include "RecordingBrain.h"
#include "TestClock.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro::fuzz {

struct LinkedSession {
  test::ScopedVirtualClock clock;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  std::shared_ptr<SimLocation> places = SimLocation::make(LocationAuthorization::always);
  std::unique_ptr<GlassesSim> sim;
  std::shared_ptr<test::RecordingBrain> brain;
  std::shared_ptr<Companion> companion;

  LinkedSession() {
    SystemLog::setSinkForTesting([](auto&&...) {});
    AppPaths::overrideRoot(scratch() / "home");
    UserDefaults::resetSharedForTesting();
    GlassesSimOptions options;
    options.echo = false;
    sim = std::make_unique<GlassesSim>(radio->connect(), options);
    clock->settle();
    radio->remember(sim->identifier());
    UserDefaults::standard().set(BleCentral::pinKey, sim->identifier().upper());
    UserDefaults::standard().set(BleCentral::pinNameKey, "Ulvo");
    Companion::Parts parts;
    parts.central = SimCentralManager::factory([r = radio] { return r->connect(); });
    parts.brain = test::RecordingBrain::factory(brain);
    parts.location = PhoneLocation::make({places->factory(), std::make_shared<RecordingNotifications>()});
    companion = Companion::make(std::move(parts));
    clock->advance(SimRadio::STATE_REPORT_DELAY);
    companion->start();
    clock->advance(std::chrono::seconds(1));
    check(sim->subscribed(), "the glasses are linked before the first input");
  }
};

}  // namespace tavro::fuzz
