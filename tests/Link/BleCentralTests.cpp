/*
 * Runs the central against the simulated radio on a clock the tests move by hand, so retry pauses
 * can be checked to within 10 ms. run() advances that clock, while settle() lets queued work
 * finish without moving it. Listener calls are gathered as text lines such as "up Ulvo 185" or
 * "down stopped", and take() empties them, so an expectation covers what came since the previous
 * take. The log is compared beside them, and the counters are read from describe() by line
 * position. A central brought up by upWithPinnedGlasses starts its test with both the events and
 * the log empty.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "BleFixture.h"
#include "Link/Wire.h"
#include "Platform/Strings/S.h"

using namespace tavro;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

class BleCentralTest : public test::BleFixture {
 protected:
  // The tests index the result by position: 0 bluetooth, 1 pinned, 2 peripheral, 3 ready and mtu,
  // 4 scans, 5 connects, 6 backlog, 7 last error. A line added or moved in describe() shifts these
  // indices throughout.
  std::vector<std::string> describeLines() {
    std::string text = central->describe();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    return test::splitLines(text);
  }
};

// The expected text comes from the same table the central reads. If the lookup gave back the key,
// both sides would still agree, which is why the first test compares this with its key.
const std::string BT_OFF = S::t("bt_off_blocker");

}  // namespace

// An unknown state is shown to the user like Bluetooth being off. It is not logged, and no other
// status follows until the radio reports.
TEST_F(BleCentralTest, StartBeforeTheFirstStateWaitsForPoweredOn) {
  ASSERT_NE(BT_OFF, "bt_off_blocker");  // the table has the text
  makeCentral().start();
  // The clock stands still here, so the radio's delayed first report has not come yet.
  clock->settle();
  EXPECT_EQ(events->take(), Lines{"searching " + BT_OFF});
  EXPECT_EQ(central->bluetoothState(), ManagerState::unknown);
  run(SimRadio::STATE_REPORT_DELAY);
  EXPECT_EQ(central->bluetoothState(), ManagerState::poweredOn);
  EXPECT_EQ(events->take(), Lines{"searching not paired"});
  EXPECT_EQ(centralLog(), Lines{"I bluetooth on"});
}

// A manager may call back on the link's queue before its factory has returned, as a real one
// reporting its first state at once does: the callback must find the central's manager in place.
TEST_F(BleCentralTest, AStateReportedWhileTheManagerIsBeingMadeFindsIt) {
  const CentralManager::Factory sim = SimCentralManager::factory([r = radio] { return r->connect(); });
  central = std::make_unique<BleCentral>(
      [&](CentralDelegate& delegate, DispatchQueue& queue, const CentralOptions& options) {
        auto manager = sim(delegate, queue, options);
        // This early callback is what puts "bluetooth unknown" in the log. The radio's own report
        // after the delay adds the second line, so both lines together show that neither call was
        // lost.
        queue.async([&delegate] { delegate.didUpdateState(); });
        // This is real time, not the test clock: the clock must not advance, or the radio's own
        // report could come in as well.
        std::this_thread::sleep_for(100ms);  // room for the queue to run it before this returns
        return manager;
      });
  central->setListener(events);
  run(SimRadio::STATE_REPORT_DELAY);
  EXPECT_EQ(central->bluetoothState(), ManagerState::poweredOn);
  EXPECT_EQ(centralLog(), (Lines{"I bluetooth unknown", "I bluetooth on"}));
}

// Three of the four states share one text. Only a missing permission has its own, since the user
// has to act on it differently.
TEST_F(BleCentralTest, EveryBluetoothStateHasItsStatusAndName) {
  startCentral();
  EXPECT_EQ(events->take(), Lines{"searching not paired"});
  const struct {
    ManagerState state;
    const char* name;
    std::string status;
  } cases[] = {
      {ManagerState::unauthorized, "not allowed", "allow Bluetooth for Ulvo Tavro"},
      {ManagerState::poweredOff, "OFF", BT_OFF},
      {ManagerState::resetting, "resetting", BT_OFF},
      {ManagerState::unsupported, "unsupported", BT_OFF},
  };
  for (const auto& c : cases) {
    LinkLog::clear();
    radio->setState(c.state);
    clock->settle();
    EXPECT_EQ(events->take(), Lines{"searching " + c.status}) << c.name;
    EXPECT_EQ(centralLog(), Lines{std::string("I bluetooth ") + c.name});
    EXPECT_EQ(describeLines()[0], std::string("bluetooth     ") + c.name);
    // A repeated status is sent again even though its text has not changed, so a listener can get
    // the same line twice in a row.
    central->kick();  // an attempt reports the same
    clock->settle();
    EXPECT_EQ(events->take(), Lines{"searching " + c.status}) << c.name;
    // Going back to on between cases makes the next state a real change and shows that the central
    // recovers from each of them.
    radio->setState(ManagerState::poweredOn);
    clock->settle();
    EXPECT_EQ(events->take(), Lines{"searching not paired"}) << c.name;
  }
  // The loop leaves this state out. Its status is covered by the first test, so just the name is
  // checked here.
  EXPECT_EQ(BleCentral::stateName(ManagerState::unknown), "unknown");
}

TEST_F(BleCentralTest, PinnedGlassesKnownToThePhoneComeUp) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "My Ulvo");
  startCentral();
  run(1s);
  // The search uses the stored name, since no device has answered yet. The link-up line already
  // has the name the device gave.
  EXPECT_EQ(events->take(), (Lines{"searching looking for My Ulvo", "up Ulvo 185"}));
  EXPECT_EQ(centralLog(),
            (Lines{"I bluetooth on", "I connect #1 to Ulvo", "I connected — discovering the companion service",
                   "I LINK IS UP with Ulvo (mtu 185)"}));
  EXPECT_TRUE(central->ready());
  EXPECT_EQ(central->mtu(), 185);
  EXPECT_EQ(central->pinnedName(), "Ulvo");  // the device's own name replaces the stored one
  EXPECT_TRUE(central->isPaired());
  EXPECT_EQ(central->peerName(), "Ulvo");

  // The payload is 16 bytes long, which is the 16 in the echoed line below.
  ASSERT_TRUE(central->send(Wire::HELLO, toBytes(R"({"role":"phone"})")));
  run(100ms);
  ASSERT_EQ(g.received().size(), 1u);
  EXPECT_EQ(g.received()[0].op, Wire::HELLO);
  EXPECT_EQ(events->take(), Lines{"message HELLO 16"});  // the glasses echo it
  EXPECT_EQ(events->queues(), Lines{"ulvolink-ble"});    // every listener call on the link queue
}

TEST_F(BleCentralTest, PinnedWithoutANameLooksForYourGlasses) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "");
  startCentral();
  EXPECT_EQ(events->take(), Lines{"searching looking for your glasses"});
}

// Knowing the identifier is not enough for a direct connect: the radio must remember the device
// too. Here it does not, so the central scans, and the status leaves out the stored name "Far
// Ulvo".
TEST_F(BleCentralTest, PinnedButUnknownScansForTheGlasses) {
  pinInDefaults(Uuid::random(), "Far Ulvo");
  startCentral();
  EXPECT_EQ(events->take(), Lines{"searching looking for your glasses"});
  EXPECT_EQ(describeLines()[4], "scans         1  sightings 0");
}

TEST_F(BleCentralTest, NothingPinnedScansAndNeverConnects) {
  addGlasses();
  startCentral();
  run(1s);
  EXPECT_EQ(events->take(), Lines{"searching not paired"});
  EXPECT_EQ(describeLines()[4], "scans         1  sightings 1");  // one report per scan without duplicates
  EXPECT_EQ(describeLines()[5], "connects      0  drops 0");
  EXPECT_FALSE(central->isPaired());
}

// The link leaves a stored name behind but no pinned identifier, so pinnedName() is filled while
// isPaired() stays false. Code that wants to know about pairing must not go by the name.
TEST_F(BleCentralTest, GlassesAlreadyConnectedToThePhoneAreTakenWithoutPinning) {
  auto& g = addGlasses();
  radio->connectBySystem(g.identifier());
  // The phone's own connection has to be complete before the central starts and asks for connected
  // glasses.
  run(200ms);
  startCentral();
  run(1s);
  EXPECT_EQ(events->take(), Lines{"up Ulvo 185"});  // no status text on the way
  EXPECT_EQ(central->pinnedName(), "Ulvo");
  EXPECT_FALSE(central->isPaired());
  EXPECT_TRUE(logged("I connect #1 to Ulvo"));
}

// The pinned identifier matches nothing in range, but the advertised name equals the stored one.
// That match is enough to move the pin to the new identifier.
TEST_F(BleCentralTest, GlassesBackUnderANewIdentityArePinnedAgain) {
  pinInDefaults(Uuid::random(), "Ulvo");
  auto& g = addGlasses();
  startCentral();
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for your glasses", "up Ulvo 185"}));
  EXPECT_TRUE(logged("I Ulvo came back under a new identity — re-pinning"));
  EXPECT_EQ(central->pinnedId(), g.identifier());
  EXPECT_EQ(central->pinnedName(), "Ulvo");
}

// The new link is up within the one second run below, sooner than the 1.5 s pause after a lost
// link. The sighting itself starts the connect and does not wait for the retry.
TEST_F(BleCentralTest, ANameMatchWhileTheHeldGlassesAreDisconnectedRepins) {
  auto& g = upWithPinnedGlasses();
  // Without this scan nothing would see the glasses under their new identity before the retry.
  central->listGlasses(true);  // keeps a scan running beside the link
  const Uuid old = g.identifier();
  g.changeIdentity();
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"down glasses stopped answering", "up Ulvo 185"}));
  EXPECT_TRUE(logged("W disconnected: the connection timed out"));
  EXPECT_TRUE(logged("I Ulvo came back under a new identity — re-pinning"));
  EXPECT_NE(g.identifier(), old);
  EXPECT_EQ(central->pinnedId(), g.identifier());
}

// A connect to the old identity is pending, and it does not time out here: after 2 s the count is
// still 1. While it is pending, glasses of the same name are counted as a sighting but do not take
// over the pin.
TEST_F(BleCentralTest, ANameMatchWhileConnectingDoesNotRepin) {
  auto& g = addGlasses();
  const Uuid old = g.identifier();
  radio->remember(old);
  pinInDefaults(old, "Ulvo");
  g.changeIdentity();  // the phone still knows the old identity and waits for it
  startCentral();
  run(2s);
  EXPECT_EQ(events->take(), Lines{"searching looking for Ulvo"});
  EXPECT_EQ(central->pinnedId(), old);
  EXPECT_EQ(describeLines()[4], "scans         1  sightings 1");
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
}

// With neither a device name nor an advertised one, the sighting is listed as "Ulvo". The same
// fallback is used for matching, so it also meets a pin stored under that name.
TEST_F(BleCentralTest, ASightingWithoutAnyNameIsUlvoAndMatchesThatPin) {
  GlassesSimOptions o;
  o.name.reset();
  o.localName.reset();
  pinInDefaults(Uuid::random(), "Ulvo");
  auto& g = addGlasses(o);
  std::vector<SeenGlasses> seen;
  makeCentral().setOnSeen([&](const std::vector<SeenGlasses>& list) { seen = list; });
  central->listGlasses(true);
  central->start();
  run(1s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Ulvo");
  EXPECT_EQ(central->pinnedId(), g.identifier());
  EXPECT_EQ(events->take().back(), "up Ulvo 185");  // peer name falls back to "Ulvo" too
}

TEST_F(BleCentralTest, ListingIsClearedWhenSwitchedOnAndSortedStrongestFirst) {
  GlassesSimOptions weak, strong;
  weak.name = weak.localName = "Ulvo Weak";
  weak.rssi = -80;
  strong.name = strong.localName = "Ulvo Strong";
  strong.rssi = -40;
  auto& w = addGlasses(weak);
  auto& s = addGlasses(strong);
  const WallTime created = clock->wallNow();
  std::mutex lock;
  std::vector<std::vector<SeenGlasses>> calls;
  makeCentral().setOnSeen([&](const std::vector<SeenGlasses>& list) {
    std::lock_guard guard(lock);
    calls.push_back(list);
  });
  run(SimRadio::STATE_REPORT_DELAY);
  central->listGlasses(true);  // not started: sightings are still listed
  run(250ms);
  // Two advertising events of two glasses, duplicates allowed: four reports, the list re-sent each time.
  ASSERT_EQ(calls.size(), 4u);
  // The weak glasses were added first, so it is the signal that puts -40 ahead of -80.
  ASSERT_EQ(calls.back().size(), 2u);
  EXPECT_EQ(calls.back()[0].id, s.identifier());
  EXPECT_EQ(calls.back()[0].name, "Ulvo Strong");
  EXPECT_EQ(calls.back()[0].rssi, -40);
  EXPECT_EQ(calls.back()[0].lastSeen, created + 200ms);  // the second advertisement
  EXPECT_EQ(calls.back()[1].id, w.identifier());

  central->listGlasses(true);
  clock->settle();
  calls.clear();
  // This covers the third advertising event, 300 ms after the glasses were created, with one
  // report from each. The first list after the clearing therefore has one entry, and the sightings
  // come to 4 + 2 = 6.
  run(100ms);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 1u);  // the earlier entries are gone

  central->listGlasses(false);  // idle: the scan stops
  run(500ms);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(describeLines()[4], "scans         1  sightings 6");  // switching on again kept the running scan
}

// A scan without duplicates reports a device once, so glasses it has already seen would be missing
// from a list opened later. Listing must therefore replace such a scan, which shows as a second
// scan in the count.
TEST_F(BleCentralTest, ListingBesideASearchRestartsItWithDuplicatesSoEarlierSightingsAreListed) {
  pinInDefaults(Uuid::random(), "Far Ulvo");
  auto& early = addGlasses();
  std::mutex lock;
  std::vector<std::vector<SeenGlasses>> calls;
  makeCentral().setOnSeen([&](const std::vector<SeenGlasses>& list) {
    std::lock_guard guard(lock);
    calls.push_back(list);
  });
  run(SimRadio::STATE_REPORT_DELAY);
  central->start();  // scans for the unheld pinned glasses, without duplicates
  run(350ms);        // that scan has seen the glasses once already
  // The sighting was counted but not passed on, since listing was off. Its name is not "Far Ulvo",
  // so it does not move the pin either.
  ASSERT_TRUE(calls.empty());
  central->listGlasses(true);
  run(350ms);
  ASSERT_GE(calls.size(), 3u);  // a scan with duplicates: every advertisement reports again
  EXPECT_EQ(calls.back().at(0).id, early.identifier());
  // The first 15 characters end with the scan count. The sightings after it are left out of the
  // comparison.
  EXPECT_EQ(describeLines()[4].substr(0, 15), "scans         2");

  central->listGlasses(true);  // a listing scan already runs: it is kept
  clock->settle();
  // The central was started and its pinned glasses are still missing, so ending the list does not
  // end the scan. In the previous test nothing was being looked for, and there the scan stopped.
  central->listGlasses(false);
  clock->settle();
  addGlasses();  // still being looked for: the scan goes on and sees newcomers
  const std::size_t before = calls.size();
  run(150ms);
  EXPECT_EQ(calls.size(), before);  // not listing any more
  EXPECT_EQ(describeLines()[4].substr(0, 15), "scans         2");
}

// An empty error means that the radio gives no reason. The text is what the central makes of it:
// the log message and last error for a failed connect, the reason in the "down" line for a lost
// link.
struct ErrorCase {
  std::optional<std::string> error;
  std::string text;
};

class BleCentralConnectFailure : public BleCentralTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BleCentralConnectFailure, RetriesAfterTwoSeconds) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  radio->refuseConnects(g.identifier(), GetParam().error);
  startCentral();
  // startCentral has already used up the report delay, so this brings the time to 115 ms after the
  // glasses were added.
  run(115ms - SimRadio::STATE_REPORT_DELAY);  // the connect fails at the glasses' first advertisement
  EXPECT_EQ(centralLog(), (Lines{"I bluetooth on", "I connect #1 to Ulvo", "W " + GetParam().text}));
  EXPECT_EQ(describeLines()[7], "last error    " + GetParam().text);
  // After 1990 ms there is still one connect, and 10 ms later there are two, so the retry comes
  // within 10 ms of two seconds after the failure. The refusal holds for one attempt, and the
  // second one links up.
  run(1990ms);
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
  run(10ms);
  EXPECT_EQ(describeLines()[5], "connects      2  drops 0");
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "searching looking for Ulvo", "up Ulvo 185"}));
}

INSTANTIATE_TEST_SUITE_P(Errors, BleCentralConnectFailure,
                         ::testing::Values(ErrorCase{"Peer removed pairing information",
                                                     "connect failed: Peer removed pairing information"},
                                           ErrorCase{std::nullopt, "connect failed: ?"}));

// The retry is already scheduled when stop() is called. It comes due within the 3 s, and must then
// find the central stopped and leave the count at 1.
TEST_F(BleCentralTest, AFailedConnectStillRetriesAfterStopButThenDoesNothing) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  radio->refuseConnects(g.identifier(), "busy");
  startCentral();
  run(200ms);
  ASSERT_TRUE(logged("W connect failed: busy"));
  central->stop();
  run(3s);
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
  EXPECT_EQ(events->take(), Lines{"searching looking for Ulvo"});
}

// A sighting after a lost link connects at once, but after a refusal it must not, or glasses that
// refuse and keep advertising would be tried again without a pause.
TEST_F(BleCentralTest, TheGlassesSeenDuringThePauseAfterARefusalWaitForItsEnd) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  radio->refuseConnects(g.identifier(), "busy", 1);
  startCentral();
  run(200ms);
  ASSERT_TRUE(logged("W connect failed: busy"));
  // Glasses of the pinned name come into range during the pause (as the refusing ones would if
  // the scan saw them again): they are pinned, but the next connect still waits for the pause.
  auto& other = addGlasses();
  // The refusal came by about 115 ms, so the pause lasts until about 2115 ms. This run ends at
  // 1700 ms, inside the pause, and the next one at 2200 ms, after it.
  run(1500ms);
  EXPECT_TRUE(logged("I Ulvo came back under a new identity — re-pinning"));
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
  run(500ms);
  EXPECT_TRUE(logged("I connect #2 to Ulvo"));
  run(1s);
  EXPECT_TRUE(other.linked());
}

// A connection that ends before the service is ready was never reported as up, so the listener
// gets no "down" line and the drop count stays at 0. The 1.5 s pause applies all the same.
TEST_F(BleCentralTest, ADropBeforeLinkUpRetriesWithoutLinkDown) {
  auto& g = addGlasses();
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  startCentral();
  run(120ms);  // connected, the service not yet up
  ASSERT_FALSE(central->ready());
  radio->dropLink(g.identifier(), "gone");
  clock->settle();
  EXPECT_TRUE(logged("W disconnected: gone"));
  run(1490ms);
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
  run(10ms);
  EXPECT_EQ(describeLines()[5], "connects      2  drops 0");
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "searching looking for Ulvo", "up Ulvo 185"}));
}

class BleCentralLinkLoss : public BleCentralTest, public ::testing::WithParamInterface<ErrorCase> {};

// Both endings take the same path and the same 1.5 s pause. They differ in the reason given to the
// listener and in whether a warning is logged.
TEST_P(BleCentralLinkLoss, GoesDownWithItsReasonAndComesBackAfterOneAndAHalfSeconds) {
  auto& g = upWithPinnedGlasses();
  ASSERT_TRUE(central->send(Wire::STATE, Bytes(2000, 7)));  // queued packets are dropped with the link
  radio->dropLink(g.identifier(), GetParam().error);
  clock->settle();
  EXPECT_EQ(events->take(), Lines{"down " + GetParam().text});
  if (GetParam().error) {
    // The radio's own wording goes to the log, while the listener gets the fixed text "glasses
    // stopped answering".
    EXPECT_EQ(centralLog(), Lines{"W disconnected: " + *GetParam().error});
  } else {
    EXPECT_EQ(centralLog(), Lines{});
  }
  EXPECT_FALSE(central->ready());
  // The MTU falls back to 23 with the link, so no packet size from the old connection carries over
  // to the next.
  EXPECT_EQ(central->mtu(), 23);
  EXPECT_EQ(central->backlog(), 0);
  EXPECT_FALSE(central->send(Wire::STATE, Bytes(1, 1)));
  EXPECT_EQ(describeLines()[5], "connects      1  drops 1");
  run(1490ms);
  EXPECT_EQ(describeLines()[5], "connects      1  drops 1");
  run(10ms);
  EXPECT_EQ(describeLines()[5], "connects      2  drops 1");
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "up Ulvo 185"}));
  // Cleared after the new link is up, so a packet left over from the old one would show up as an
  // extra or damaged message in the count of 1 below.
  g.clearReceived();
  ASSERT_TRUE(central->send(Wire::STATE, toBytes("{}")));
  run(100ms);
  ASSERT_EQ(g.received().size(), 1u) << LinkLog::text() << "\n" << central->describe();  // nothing else before it
  EXPECT_EQ(g.received()[0].payload, toBytes("{}"));
}

INSTANTIATE_TEST_SUITE_P(Reasons, BleCentralLinkLoss,
                         ::testing::Values(ErrorCase{std::nullopt, "glasses disconnected"},
                                           ErrorCase{"the connection timed out", "glasses stopped answering"}));

// The two hooks act at different moments: one changes the options before the glasses are made, the
// other arms the radio once their identifier is known. Either may be empty and is then skipped.
struct SetUpFailure {
  std::string name;
  std::function<void(GlassesSimOptions&)> glasses;
  std::function<void(SimRadio&, const Uuid&)> radio;
  std::string text;
  bool recovers;  // the fault is one-shot: the retry brings the link up
};

class BleCentralSetUpFailure : public BleCentralTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(BleCentralSetUpFailure, ReportsItsTextAndCancelsTheConnection) {
  const auto& c = GetParam();
  GlassesSimOptions o;
  if (c.glasses) c.glasses(o);
  auto& g = addGlasses(o);
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  if (c.radio) c.radio(*radio, g.identifier());
  startCentral();
  run(1s);
  // There is no "down" line, since the link never came up. The failure is passed on as a searching
  // status, so the user can read why nothing happens.
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "searching " + c.text}));
  EXPECT_TRUE(logged("W " + c.text));
  EXPECT_EQ(describeLines()[7], "last error    " + c.text);
  EXPECT_EQ(describeLines()[5], "connects      1  drops 0");
  run(1s);  // the cancelled connection is retried 1.5 s later
  EXPECT_EQ(describeLines()[5], "connects      2  drops 0");
  run(1s);
  // By now the second attempt has run its course. It succeeds where the fault was used up by the
  // first, and fails again where the glasses themselves lack something.
  EXPECT_EQ(central->ready(), c.recovers);
}

// The last argument names each case after its fault instead of a number. GoogleTest needs these
// names to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Faults, BleCentralSetUpFailure,
    ::testing::Values(SetUpFailure{"discovery",
                                   {},
                                   [](SimRadio& r, const Uuid& id) { r.failServiceDiscovery(id, "Unlikely error"); },
                                   "service discovery failed (Unlikely error)",
                                   true},
                      SetUpFailure{"noCompanion",
                                   [](GlassesSimOptions& o) { o.companionService = false; },
                                   {},
                                   "connected, but these glasses are not running Ulvo's companion service",
                                   false},
                      SetUpFailure{"noDown",
                                   [](GlassesSimOptions& o) { o.downCharacteristic = false; },
                                   {},
                                   "companion service is incomplete",
                                   false},
                      SetUpFailure{"noUp",
                                   [](GlassesSimOptions& o) { o.upCharacteristic = false; },
                                   {},
                                   "companion service is incomplete",
                                   false},
                      SetUpFailure{
                          "subscribe",
                          {},
                          [](SimRadio& r, const Uuid& id) { r.failSubscription(id, "Encryption is insufficient"); },
                          "could not subscribe (Encryption is insufficient)",
                          true}),
    [](const auto& info) { return info.param.name; });

// The subscription's confirmation is what completes the link, so a repeated one must find it
// already up and do nothing. Otherwise the listener would start its session a second time.
TEST_F(BleCentralTest, ASecondSubscriptionConfirmationBringsNoSecondLinkUp) {
  auto& g = upWithPinnedGlasses();
  radio->confirmSubscriptionAgain(g.identifier());
  run(100ms);
  EXPECT_EQ(events->take(), Lines{});
  EXPECT_EQ(centralLog(), Lines{});
  EXPECT_TRUE(central->ready());
}

TEST_F(BleCentralTest, SendBeforeLinkUpIsRefusedAndQueuesNothing) {
  startCentral();
  EXPECT_FALSE(central->send(Wire::HELLO, toBytes("{}")));
  EXPECT_EQ(central->backlog(), 0);
}

// The identifier's key is removed, while the name reads back as an empty string. That is why the
// pinned line below ends in a space.
TEST_F(BleCentralTest, UnpinWhileConnectedForgetsTheGlasses) {
  upWithPinnedGlasses();
  central->unpin();
  clock->settle();
  EXPECT_EQ(events->take(), Lines{"down unbound"});
  EXPECT_FALSE(UserDefaults::standard().value(BleCentral::pinKey).has_value());
  EXPECT_EQ(UserDefaults::standard().string(BleCentral::pinNameKey), "");
  EXPECT_FALSE(central->isPaired());
  EXPECT_EQ(describeLines()[1], "pinned        none (scanning) ");
  EXPECT_EQ(describeLines()[2], "peripheral    none");
  run(2s);  // the cancelled link is not retried into a new connection: nothing is pinned
  EXPECT_EQ(events->take(), Lines{"searching not paired"});
  EXPECT_EQ(describeLines()[5], "connects      1  drops 1");
}

// Five seconds are well past the 1.5 s retry pause, so a retry left alive by stop() would show as
// a second connect or another status line.
TEST_F(BleCentralTest, StopTakesTheLinkDownAndEndsTheRetries) {
  upWithPinnedGlasses();
  central->stop();
  run(5s);
  EXPECT_EQ(events->take(), Lines{"down stopped"});
  EXPECT_EQ(describeLines()[5], "connects      1  drops 1");
}

TEST_F(BleCentralTest, DescribeHasEightLines) {
  startCentral();
  // The 16 bytes are what an MTU of 23 leaves after 3 bytes of attribute header and 4 of framing.
  // At 185 the same sum gives 178.
  EXPECT_EQ(central->describe(),
            "bluetooth     on\n"
            "pinned        none (scanning) \n"
            "peripheral    none\n"
            "ready         false  mtu 23 (16 B/packet)\n"
            "scans         1  sightings 0\n"
            "connects      0  drops 0\n"
            "backlog       0 B  shed audio 0\n"
            "last error    —\n");
  // The stored name is read anew at each call and shown even with nothing pinned, as after a link
  // to glasses that were never pinned.
  UserDefaults::standard().set(BleCentral::pinNameKey, "Old Ulvo");
  EXPECT_EQ(describeLines()[1], "pinned        none (scanning) Old Ulvo");
}

TEST_F(BleCentralTest, DescribeWhileUp) {
  auto& g = upWithPinnedGlasses();
  // No credits come back while they are held, so the backlog stays fixed and can be compared
  // exactly.
  radio->holdCredits(g.identifier(), true);
  ASSERT_TRUE(central->send(Wire::STATE, Bytes(1000, 1)));  // 6 packets, 12 credits: written at once
  ASSERT_TRUE(central->send(Wire::STATE, Bytes(2000, 2)));  // 12 packets: 6 of them wait
  clock->settle();
  // Headers count towards the backlog. Five full packets make 5 × 182 = 910 bytes, and the last
  // carries 2000 − 1958 = 42 bytes plus its 4 of header, 46 in all: 956 together, as in the
  // backlog line below.
  EXPECT_EQ(central->backlog(), 5 * (4 + 178) + (4 + 2000 - 11 * 178));
  EXPECT_EQ(describeLines(), (Lines{
                                 "bluetooth     on",
                                 "pinned        " + g.identifier().upper() + " Ulvo",
                                 "peripheral    Ulvo state 2",
                                 "ready         true  mtu 185 (178 B/packet)",
                                 "scans         1  sightings 1",
                                 "connects      1  drops 0",
                                 "backlog       956 B  shed audio 0",
                                 "last error    —",
                             }));
  radio->holdCredits(g.identifier(), false);
  run(100ms);
  EXPECT_EQ(central->backlog(), 0);
  EXPECT_EQ(g.received().size(), 2u);
  EXPECT_EQ(radio->stats(g.identifier()).writesWithoutCredit, 0);
}

// The central ends the link itself, yet the listener gets the same reason as when the glasses hang
// up. The retry after 1.5 s then finds the service missing and cancels again, and this repeats
// until it is back.
TEST_F(BleCentralTest, WithdrawnServiceReconnectsAndWaitsForItsReturn) {
  auto& g = upWithPinnedGlasses();
  g.withdrawService();
  clock->settle();
  EXPECT_EQ(centralLog(), Lines{"W the glasses withdrew the companion service — reconnecting"});
  EXPECT_EQ(events->take(), Lines{"down glasses disconnected"});
  run(2s);
  const std::string missing = "connected, but these glasses are not running Ulvo's companion service";
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "searching " + missing}));
  g.restoreService();
  // The failed attempt came about 1.5 s after the withdrawal, and the next is due about as long
  // after that. It falls within these 3 s, with the service back.
  run(3s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "up Ulvo 185"}));
}

// The next central takes over a live connection, so the log has no "connect #1" line and goes
// straight to discovery. The restoration is logged before the radio's first state, so the restored
// glasses must be kept until Bluetooth is reported on.
TEST_F(BleCentralTest, StateRestorationHandsTheLinkToTheNextCentral) {
  auto& g = upWithPinnedGlasses();
  central.reset();  // the app ends without stopping: the phone keeps the connection
  run(100ms);
  EXPECT_TRUE(g.linked());
  makeCentral();  // not started: restoration sets it running
  run(100ms);
  EXPECT_EQ(centralLog(), (Lines{"I restored by the simulated radio: Ulvo state 2", "I bluetooth on",
                                 "I Ulvo already connected — discovering the companion service",
                                 "I LINK IS UP with Ulvo (mtu 185)"}));
  EXPECT_EQ(events->take(), Lines{"up Ulvo 185"});
  g.clearReceived();
  ASSERT_TRUE(central->send(Wire::PING, Bytes{1, 2, 3}));
  run(100ms);
  ASSERT_EQ(g.received().size(), 1u);
  EXPECT_EQ(events->takeMessages().size(), 1u);
}

TEST_F(BleCentralTest, PinningOtherGlassesDropsTheOldLinkOnce) {
  auto& a = upWithPinnedGlasses();
  GlassesSimOptions o;
  o.name = o.localName = "Ulvo B";
  auto& b = addGlasses(o);
  radio->remember(b.identifier());
  clock->settle();
  central->pin(b.identifier(), "Ulvo B");
  run(1s);
  // The search for the new glasses is announced before the old link's end is reported, so a
  // listener sees "searching" while it still believes it is connected.
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo B", "down glasses disconnected", "up Ulvo B 185"}));
  EXPECT_FALSE(a.linked());
  EXPECT_EQ(central->pinnedId(), b.identifier());
  run(2s);  // the retry after the old link's end finds the new one up
  EXPECT_EQ(events->take(), Lines{});
  EXPECT_TRUE(central->ready());
}

TEST_F(BleCentralTest, ALateDisconnectionOfOtherGlassesKeepsTheHeldLinkUp) {
  // The app ended while it waited for old glasses that were switched off; the phone hands that
  // pending connect to the next central, which meanwhile links up with the newly pinned glasses.
  GlassesSimOptions old;
  // These options are used again further down. They carry the address, so the glasses made from
  // them later have the same identifier, oldId.
  old.name = old.localName = "Ulvo A";
  auto first = std::make_unique<GlassesSim>(radio->connect(), old);
  const Uuid oldId = first->identifier();
  radio->remember(oldId);
  pinInDefaults(oldId, "Ulvo A");
  first.reset();  // switched off
  startCentral();
  // The connect is issued but cannot complete with the glasses off. It is still pending when the
  // central goes, which is the "state 1" in the restoration line.
  run(1s);
  central.reset();
  run(100ms);

  auto& pinned = addGlasses();
  pinInDefaults(pinned.identifier(), "Ulvo");
  makeCentral();
  run(SimRadio::STATE_REPORT_DELAY);
  // The radio was not told to remember the new glasses, so they have to be found by a scan.
  central->listGlasses(true);
  run(1s);
  EXPECT_TRUE(logged("I restored by the simulated radio: Ulvo A state 1"));
  EXPECT_TRUE(logged("I LINK IS UP with Ulvo (mtu 185)"));
  events->take();

  auto& back = addGlasses(old);  // the old glasses come back on: the handed-over connect completes
  run(1s);
  ASSERT_TRUE(back.linked());
  // Two glasses are linked at this point. The end of this link must be matched against the held
  // one, or it would take down a link that still works.
  radio->dropLink(oldId, "gone");
  run(2s);
  EXPECT_TRUE(logged("W disconnected: gone"));
  EXPECT_EQ(events->take(), Lines{});  // the held link stays up
  ASSERT_TRUE(central->ready());
  ASSERT_TRUE(central->send(Wire::PING, Bytes{9}));
  run(100ms);
  // The message must go to the held glasses. The ones that came back have linked and dropped
  // without receiving anything.
  EXPECT_EQ(pinned.received().size(), 1u);
  EXPECT_EQ(back.received().size(), 0u);
}

// The link's end is reported before the new status. Once Bluetooth is back, the link is up within
// one second, so the 1.5 s pause after a lost link does not apply here.
TEST_F(BleCentralTest, TurningBluetoothOffWhileUpTakesTheLinkDown) {
  upWithPinnedGlasses();
  radio->setState(ManagerState::poweredOff);
  clock->settle();
  EXPECT_EQ(events->take(), (Lines{"down Bluetooth is off", "searching " + BT_OFF}));
  EXPECT_EQ(describeLines()[5], "connects      1  drops 1");
  radio->setState(ManagerState::poweredOn);
  run(1s);
  EXPECT_EQ(events->take(), (Lines{"searching looking for Ulvo", "up Ulvo 185"}));
}
