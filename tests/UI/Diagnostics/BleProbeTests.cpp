/*
 * Tests the diagnostic Bluetooth scan and the text report it hands over. A run waits for the
 * radio's state, listens for nine seconds of virtual time, then calls back once with a verdict,
 * the report and whether the companion service was found. Devices come either from simulated
 * peripherals on the radio or straight from feed(), which fixes names and signal strengths
 * exactly. The report joins the environment, the scan, the link's description and the end of the
 * log, so the tests also pin those pieces and their order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/System/DeviceFacts.h"
#include "ProbeFixture.h"
#include "UI/Diagnostics/ReportText.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// For adverts that do list services, but not the companion's. The report must tell these from
// adverts that list none.
const Uuid OTHER_SERVICE = *Uuid::parse("0000180f-0000-1000-8000-00805f9b34fb");

// The text has to be a valid UUID, since the parsed result is used without a check.
Uuid idFrom(const char* text) {
  return *Uuid::parse(text);
}

// The lines of a report between two block headers.
std::vector<std::string> block(const std::string& report, const std::string& from, const std::string& to) {
  // Takes the text after `from` up to the next `to`, so the first line returned is the rest of the
  // header's own line. The end is searched from the start position, to skip any earlier
  // occurrence.
  const auto a = report.find(from);
  const auto b = report.find(to, a);
  EXPECT_NE(a, std::string::npos) << report;
  EXPECT_NE(b, std::string::npos) << report;
  return test::splitLines(report.substr(a + from.size(), b - a - from.size()));
}

class BleProbeTest : public test::ProbeFixture {
 protected:
  // A session that is made but not started, and the probe's manager open with its first state.
  void beginWithNothingAround(BleProbe& probe) {
    makeCompanion();
    probe.run(collect());
    // The manager reports its state with a delay. The scan's nine seconds begin after it, so tests
    // run this part separately to keep their timing exact.
    run(SimRadio::STATE_REPORT_DELAY);
    ASSERT_TRUE(probe.running());
  }
  // Calls the probe's discovery method directly, once for each signal strength, past the simulated
  // radio. Each call counts as one sighting of the same device.
  static void feed(BleProbe& probe, const Uuid& id, std::optional<std::string> deviceName,
                   std::optional<std::string> localName, std::vector<Uuid> services, std::vector<int> reports,
                   std::vector<Uuid> overflow = {}) {
    auto p = std::make_shared<test::StubPeripheral>(id, std::move(deviceName));
    AdvertisementData ad{std::move(localName), std::move(services), std::move(overflow)};
    for (int rssi : reports) probe.didDiscover(p, ad, rssi);
  }
};

TEST_F(BleProbeTest, NineSecondScanListsOursFirstThenTheStrongest) {
  addGlasses();
  test::Bystander buds(*radio, "Buds", "Buds", {}, -70);
  test::Bystander watch(*radio, "Watch", "Watch", {OTHER_SERVICE}, -40);
  makeCompanion();
  BleProbe probe;
  probe.run(collect());
  EXPECT_TRUE(probe.running());
  run(SimRadio::STATE_REPORT_DELAY);  // the probe's manager reports "on" and the scan begins
  // Stops one millisecond short of the end to show that the result comes at nine seconds and not
  // before.
  run(9s - 1ms);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(probe.running());
  run(1ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(probe.running());
  EXPECT_TRUE(results[0].found);
  EXPECT_EQ(results[0].verdict, S::t("scan_found_ours", std::int64_t(1)));

  const auto devices = probe.devices();
  ASSERT_EQ(devices.size(), 3u);
  // Ours comes first with -55 although the watch is stronger at -40; strength orders the others.
  EXPECT_EQ(devices[0].id, sim->identifier());
  EXPECT_EQ(devices[1].id, watch.identifier());
  EXPECT_EQ(devices[2].id, buds.identifier());
  EXPECT_EQ(devices[0].name, "Ulvo");
  EXPECT_EQ(devices[0].rssi, -55);
  EXPECT_TRUE(devices[0].ours);
  EXPECT_FALSE(devices[0].connected);
  EXPECT_TRUE(devices[1].uuidsListed);
  EXPECT_FALSE(devices[1].ours);
  EXPECT_FALSE(devices[2].uuidsListed);
  // Duplicates on: every advertising event of the 9 s counts.
  EXPECT_GT(devices[0].count, 80);

  // The header ends in the padding, so the first line left is the count itself.
  const auto list = block(results[0].report, "devices seen  ", "---- link ----");
  ASSERT_EQ(list.size(), 6u);  // the count line, an empty line, three devices, an empty line
  EXPECT_EQ(list[0], "3   of ours: 1");
  // Devices are shown by the first eight digits of their identifier, in capitals, and ours are
  // marked with two stars.
  EXPECT_TRUE(list[2].starts_with("  ** " + sim->identifier().upper().substr(0, 8) + "   -55 dBm  x")) << list[2];
  EXPECT_TRUE(list[2].ends_with("  Ulvo   ULVO COMPANION SERVICE")) << list[2];
  EXPECT_TRUE(list[3].ends_with("  Watch")) << list[3];
  EXPECT_TRUE(list[4].ends_with("  Buds   (no uuids in the advert)")) << list[4];
  EXPECT_EQ(test::logLinesOf(BleProbe::TAG),
            (std::vector<std::string>{"I diagnostic scan: unfiltered, 9 s",
                                      "I diagnostic scan finished: " + results[0].verdict}));
}

TEST_F(BleProbeTest, ReportByteForByte) {
  BleProbe probe;
  beginWithNothingAround(probe);
  const Uuid buds = idFrom("0a1b2c3d-0000-4000-8000-000000000001");
  const Uuid lamp = idFrom("1f2e3d4c-0000-4000-8000-000000000002");
  const Uuid quiet = idFrom("2a2a2a2a-0000-4000-8000-000000000003");
  const Uuid frames = idFrom("3b3b3b3b-0000-4000-8000-000000000004");
  // The strongest usable report counts, 127 ("not available") never does.
  feed(probe, buds, std::nullopt, "Pixel Buds", {}, {-71, -64, 127});
  // With no usable strength at all the device is kept and shown at -127, which also places it
  // last.
  feed(probe, lamp, "Desk Lamp", std::nullopt, {OTHER_SERVICE}, {127});
  // The service in the overflow list counts; an empty advertised name is no name.
  feed(probe, quiet, std::nullopt, "", {}, {-80}, {Wire::service()});
  // The advertised name wins over the device's, and a later one replaces it.
  feed(probe, frames, "Other", "Frames", {}, {-90});
  // The later advert changes the name and adds a service, so the line has no remark about missing
  // uuids. The strength stays at the better -90.
  feed(probe, frames, "Other", "Frames 2", {OTHER_SERVICE}, {-91});
  EXPECT_EQ(probe.devices().size(), 4u);
  run(9s);
  ASSERT_EQ(results.size(), 1u);
  const std::string& report = results[0].report;
  // environment() is called again here and compared with what was written into the report, which
  // works because nothing about the phone or link changed in between.
  ASSERT_TRUE(report.starts_with(BleProbe::environment())) << report;
  const std::string scan =
      report.substr(BleProbe::environment().size(), report.find("---- link ----") - BleProbe::environment().size());
  EXPECT_EQ(scan,
            "\n"
            "---- scan ----\n"
            "looked for    9 s, unfiltered, duplicates on\n"
            "our service   70657861-6C2D-6C69-6E6B-000000000001\n"
            "scan error    none\n"
            "devices seen  4   of ours: 1\n"
            "\n"
            "  ** 2A2A2A2A   -80 dBm  x1    (no name)   ULVO COMPANION SERVICE\n"
            "     0A1B2C3D   -64 dBm  x3    Pixel Buds   (no uuids in the advert)\n"
            "     3B3B3B3B   -90 dBm  x2    Frames 2\n"
            "     1F2E3D4C  -127 dBm  x1    Desk Lamp\n"
            "\n");
  const std::string link = "---- link ----\n" + companion->ble().describe() + "\n---- log ----\n";
  EXPECT_NE(report.find(link), std::string::npos) << report;
  // The closing log line is part of the report, so it must be logged before the report is put
  // together. No newline follows it.
  EXPECT_TRUE(report.ends_with("TavroProbe: diagnostic scan finished: " + results[0].verdict)) << report;
}

TEST_F(BleProbeTest, VerdictsWithoutTheCompanionService) {
  struct Case {
    std::vector<std::string> names;
    std::string verdict;
  };
  // Names are matched without regard to case and may stand inside a longer name, as in "My AIR 3
  // frames". "xima3" shows that letters directly before the match rule it out. In the row with
  // "Phone" first, the verdict must name the second device, the one that matched; without a match
  // it gives the number of devices.
  const std::vector<Case> cases = {
      {{}, S::t("scan_saw_nothing", std::int64_t(9))},
      {{"Phone", "My AIR 3 frames"}, S::t("scan_glasses_silent", std::string("My AIR 3 frames"))},
      {{"IMA3-77"}, S::t("scan_glasses_silent", std::string("IMA3-77"))},
      {{"xima3"}, S::t("scan_no_ulvo", std::int64_t(1))},
      {{"INMO Go"}, S::t("scan_glasses_silent", std::string("INMO Go"))},
      {{"pexal one"}, S::t("scan_glasses_silent", std::string("pexal one"))},
      {{"ULVO"}, S::t("scan_glasses_silent", std::string("ULVO"))},
      {{"Air3"}, S::t("scan_glasses_silent", std::string("Air3"))},
      {{"Phone", "Watch"}, S::t("scan_no_ulvo", std::int64_t(2))},
  };
  makeCompanion();
  BleProbe probe;  // one probe for every row: its manager serves each run, and each run starts empty
  for (const auto& c : cases) {
    results.clear();
    probe.run(collect());
    run(SimRadio::STATE_REPORT_DELAY);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      Uuid id{};
      // A different last byte for each name, or the adverts would be taken for one device.
      id.bytes[15] = static_cast<std::uint8_t>(i + 1);
      feed(probe, id, std::nullopt, c.names[i], {}, {-60});
    }
    run(9s);
    ASSERT_EQ(results.size(), 1u) << c.verdict;
    EXPECT_EQ(results[0].verdict, c.verdict);
    EXPECT_FALSE(results[0].found) << c.verdict;
    // The remark about an empty scan must appear in the row without names and in no other.
    EXPECT_EQ(results[0].report.find("(nothing at all)\n") != std::string::npos, c.names.empty()) << c.verdict;
  }
}

TEST_F(BleProbeTest, RefusalsHandOverTheEnvironmentAndStartNothingLater) {
  struct Case {
    ManagerState state;
    std::string text;
    std::string why;
  };
  // Each state that rules out scanning has a text for the user and a shorter reason for the log.
  // Both are checked, as they come from different places.
  const std::vector<Case> cases = {
      {ManagerState::unsupported, S::t("no_bt_adapter"), "unsupported"},
      {ManagerState::unauthorized,
       S::tr("scan_refused_ios",
             "Ulvo Tavro is not allowed to use Bluetooth. Most systems allow it to the users of the bluetooth group; "
             "join it, then scan again."),
       "not allowed"},
      {ManagerState::poweredOff, S::t("bt_off_scan"), "bluetooth off"},
  };
  makeCompanion();
  for (const auto& c : cases) {
    results.clear();
    LinkLog::clear();
    radio->setState(c.state);
    // A new probe for each row, so its manager meets the refused state as its first.
    BleProbe probe;
    probe.run(collect());
    run(SimRadio::STATE_REPORT_DELAY);
    ASSERT_EQ(results.size(), 1u) << c.why;
    EXPECT_EQ(results[0].verdict, c.text);
    // A refusal hands over the environment alone: there are no scan, link or log blocks.
    EXPECT_EQ(results[0].report, BleProbe::environment());
    EXPECT_FALSE(results[0].found);
    EXPECT_FALSE(probe.running());
    EXPECT_EQ(test::logLinesOf(BleProbe::TAG),
              (std::vector<std::string>{"I diagnostic scan: unfiltered, 9 s", "W diagnostic scan refused: " + c.why}));
    // Bluetooth coming on afterwards starts nothing: the user scans again.
    radio->setState(ManagerState::poweredOn);
    run(10s);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_FALSE(probe.running());
    EXPECT_TRUE(probe.devices().empty());
  }
}

TEST_F(BleProbeTest, WaitsForBluetoothWithoutATimeLimit) {
  // Resetting is neither "on" nor a refusal, so the probe has to keep waiting. 60 s is far longer
  // than a scan and shows that the nine seconds have not started.
  radio->setState(ManagerState::resetting);
  makeCompanion();
  BleProbe probe;
  probe.run(collect());
  run(60s);
  EXPECT_TRUE(probe.running());
  EXPECT_TRUE(results.empty());
  radio->setState(ManagerState::poweredOn);
  // Lets the new state reach the probe; the scan's time counts from there.
  run(1ms);
  run(9s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].verdict, S::t("scan_saw_nothing", std::int64_t(9)));
}

TEST_F(BleProbeTest, ARunAskedForDuringARunIsAnsweredAtOnce) {
  BleProbe probe;
  beginWithNothingAround(probe);
  std::vector<Result> second;
  // The second caller has its own list, and no time passes before it is checked. The answer must
  // therefore come from within run() itself.
  probe.run([&](const std::string& v, const std::string& r, bool f) { second.push_back({v, r, f}); });
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].verdict, S::t("scan_running"));
  EXPECT_EQ(second[0].report, BleProbe::environment());
  EXPECT_FALSE(second[0].found);
  EXPECT_TRUE(probe.running());
  EXPECT_EQ(test::countInLog("diagnostic scan: unfiltered"), 1);
  run(9s);
  // The refused second request must neither end the first scan nor take over its callback.
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(BleProbeTest, TheCallbackMayStartTheNextRun) {
  makeCompanion();
  BleProbe probe;
  int ends = 0;
  // A named std::function, so that the lambda can pass itself on. It is captured by reference and
  // has to outlive the probe's last callback.
  std::function<void(const std::string&, const std::string&, bool)> again = [&](const std::string&, const std::string&,
                                                                                bool) {
    // Works only if the probe has finished its run before it calls back. Otherwise the new request
    // would be answered at once as already running, and `ends` would reach 2 too early.
    if (++ends == 1) probe.run(again);
  };
  probe.run(again);
  run(SimRadio::STATE_REPORT_DELAY);
  run(9s);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(probe.running());  // accepted, and its scan began at once on the open manager
  run(9s);
  EXPECT_EQ(ends, 2);
  EXPECT_FALSE(probe.running());
}

TEST_F(BleProbeTest, GlassesConnectedToThePhoneEnterBeforeTheScan) {
  upAndLetIn();  // the glasses stop advertising while linked
  // A second pair that is not linked and therefore advertises, so the result holds one device from
  // each source.
  GlassesSimOptions spare;
  spare.name = spare.localName = "Spare";
  spare.rssi = -50;
  GlassesSim other(radio->connect(), spare);
  BleProbe probe;
  probe.run(collect());
  run(SimRadio::STATE_REPORT_DELAY);
  ASSERT_FALSE(probe.devices().empty());
  // Read before any advert can have put them there: linked glasses are silent and have to be taken
  // from the system's connected devices.
  const BleProbe::Seen first = probe.devices()[0];
  EXPECT_EQ(first.id, sim->identifier());
  // Zero strength and zero sightings mean that no advert was heard. The scan's end must leave them
  // so.
  EXPECT_EQ(first.rssi, 0);
  EXPECT_EQ(first.count, 0);
  EXPECT_TRUE(first.ours && first.uuidsListed && first.connected);
  run(9s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].verdict, S::t("scan_found_ours", std::int64_t(2)));
  const auto list = block(results[0].report, "devices seen  ", "---- link ----");
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], "2   of ours: 2");
  EXPECT_EQ(list[2],
            "  ** " + sim->identifier().upper().substr(0, 8) + "     0 dBm  x0    Ulvo   CONNECTED TO THIS PHONE");
  EXPECT_TRUE(list[3].starts_with("  ** " + other.identifier().upper().substr(0, 8) + "   -50 dBm  x")) << list[3];
}

TEST_F(BleProbeTest, ReportKeepsTheLast120LogLines) {
  // The session's own lines are let out first and then cleared. If they came later they would
  // shift the count below.
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);  // the session's central logs its first state
  LinkLog::clear();
  for (int i = 0; i < 200; ++i) LinkLog::note("Test", "line " + std::to_string(i));
  BleProbe probe;
  probe.run(collect());
  run(SimRadio::STATE_REPORT_DELAY);
  run(9s);
  ASSERT_EQ(results.size(), 1u);
  const std::string& report = results[0].report;
  // 15 is the length of the searched header with its two newlines, so the cut starts at the first
  // log line.
  const auto log = test::splitLines(report.substr(report.find("\n---- log ----\n") + 15));
  ASSERT_EQ(log.size(), 120u);
  // 200 lines, the probe's start line and its end line: the tail starts at line 82.
  EXPECT_TRUE(log.front().ends_with("Test: line 82")) << log.front();
  EXPECT_TRUE(log.back().ends_with("TavroProbe: diagnostic scan finished: " + results[0].verdict));
}

TEST_F(BleProbeTest, EnvironmentDescribesThePhoneAndTheCompanionLink) {
  makeCompanion();
  // The session's manager has not reported yet, and nothing has been asked.
  auto lines = test::splitLines(BleProbe::environment());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "---- phone ----");
  EXPECT_EQ(lines[1], "model         " + Companion::modelName());
  EXPECT_EQ(lines[2], "system        " + DeviceFacts::systemName());
  EXPECT_EQ(lines[3], "bluetooth     unknown");
  EXPECT_EQ(lines[4], "permission    not asked yet");
  EXPECT_EQ(lines[5], "companion     not paired");
  // The name follows the identifier after a space, and with nothing pinned the name is empty, so
  // the space remains at the end.
  EXPECT_EQ(lines[6], "pinned        none ");
  EXPECT_TRUE(BleProbe::environment().ends_with("\n"));
  run(SimRadio::STATE_REPORT_DELAY);

  struct StateCase {
    ManagerState state;
    std::string bluetooth;
    std::string permission;
  };
  // Permission is judged apart from the state: Bluetooth that is off, missing or resetting still
  // counts as allowed, and "unauthorized" alone gives DENIED.
  for (const auto& c : std::vector<StateCase>{{ManagerState::poweredOn, "on", "allowed"},
                                              {ManagerState::unauthorized, "not allowed", "DENIED"},
                                              {ManagerState::poweredOff, "OFF", "allowed"},
                                              {ManagerState::unsupported, "NO ADAPTER", "allowed"},
                                              {ManagerState::resetting, "resetting", "allowed"}}) {
    radio->setState(c.state);
    run(1ms);
    lines = test::splitLines(BleProbe::environment());
    EXPECT_EQ(lines[3], "bluetooth     " + c.bluetooth);
    EXPECT_EQ(lines[4], "permission    " + c.permission);
  }

  using Phase = Companion::Phase;
  for (const auto& [phase, word] :
       std::vector<std::pair<Phase, std::string>>{{Phase::searching("x"), "running, searching"},
                                                  {Phase::connected("G"), "connected"},
                                                  {Phase::awaitingApproval(), "connected, waiting for approval"},
                                                  {Phase::notPaired(), "not paired"}}) {
    // The phase is set by hand, without a link, to check the wording by itself. The texts held by
    // the searching and connected phases do not appear.
    companion->phase = phase;
    EXPECT_EQ(test::splitLines(BleProbe::environment())[5], "companion     " + word);
  }

  const Uuid id = idFrom("6d1f0a2e-93b4-4c77-a1d0-5e8f00c2b9a1");
  companion->ble().pin(id, "Ulvo G1");
  clock->settle();
  EXPECT_EQ(test::splitLines(BleProbe::environment())[6], "pinned        6D1F0A2E-93B4-4C77-A1D0-5E8F00C2B9A1 Ulvo G1");
}

TEST_F(BleProbeTest, AProbeReleasedMidScanNeverCallsBack) {
  auto probe = std::make_unique<BleProbe>();
  beginWithNothingAround(*probe);
  // Releases the probe while its scan is running. The 10 s that follow go past the planned end,
  // where a timer left behind would have fired.
  probe.reset();
  run(10s);
  EXPECT_TRUE(results.empty());
}

TEST(ReportText, LabelsAndTails) {
  // Labels are padded to 14 columns, which lines up the values in the report.
  EXPECT_EQ(ReportText::label("link"), "link          ");
  EXPECT_EQ(ReportText::label("last command"), "last command  ");
  struct Case {
    std::string text;
    std::size_t count;
    std::string tail;
  };
  // A newline at the end starts one more, empty line. So the last line of "a\nb\n" is empty and
  // its last two are "b\n". Empty lines in the middle count as well, a count of 0 gives nothing,
  // and a count beyond the text gives all of it.
  for (const auto& c : std::vector<Case>{{"", 3, ""},
                                         {"a", 3, "a"},
                                         {"a\nb\nc", 2, "b\nc"},
                                         {"a\nb\nc", 3, "a\nb\nc"},
                                         {"a\n\nc", 2, "\nc"},
                                         {"a\nb\n", 1, ""},
                                         {"a\nb\n", 2, "b\n"},
                                         {"a\nb", 0, ""}}) {
    EXPECT_EQ(ReportText::lastLines(c.text, c.count), c.tail) << c.text << " / " << c.count;
  }
}

}  // namespace
}  // namespace tavro
