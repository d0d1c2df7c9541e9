/*
 * Checks the plain-text report that the diagnostics screen shows, by feeding hand-made facts to
 * the report's text function and comparing whole lines or the whole text. One part pins the
 * layout: labels padded to a 14-column field, blocks split by empty lines, and optional blocks
 * that vanish with their separator. Another part runs the readers that turn JSON values into text,
 * whole numbers and flags, and the size formatter. The last test gathers the facts from a running
 * session instead, so it also covers the path from session, central and log into the report.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "CompanionFixture.h"
#include "Platform/System/DeviceFacts.h"
#include "UI/Diagnostics/DiagnosticsReport.h"

namespace tavro {
namespace {

using Dict = Wire::Dict;
namespace R = DiagnosticsReport;

// Written in small letters on purpose of comparison: the report prints the id in capitals, so the
// expected lines also cover that conversion.
const Uuid PINNED = *Uuid::parse("6d1f0a2e-93b4-4c77-a1d0-5e8f00c2b9a1");

// A connected pair with a full status, a failed capture and a two-line log.
DiagnosticsFacts connectedFacts() {
  // Tests that change one field start from this copy, so a new value here also has to go into the
  // byte-for-byte text below. The sizes are exact multiples of 1073741824: 5368709120 is 5 of them
  // and 34359738368 is 32, which gives "5.0 GB" and "32.0 GB" with no rounding.
  DiagnosticsFacts f;
  f.phase = Companion::Phase::connected("Ulvo G1");
  f.mtu = 185;
  f.sys = Dict::parse(R"({"device":"G1","android":"12","rom":"2.4.1","battery":87,"charging":true,
      "freeBytes":5368709120,"totalBytes":34359738368,"brightness":40,"autoBrightness":false,"volume":60,
      "assistant":true,"mode":"cotavro","wakeWord":"hey ulvo","dsp":true})");
  // The extra "seen" key has no place in the report; the expected text shows only the action and
  // the error.
  f.lastAck = Dict::parse(R"({"action":"photo","ok":false,"error":"camera busy","seen":3})");
  f.paired = true;
  f.pinnedId = PINNED;
  f.pinnedName = "Ulvo G1";
  f.model = "x86_64";
  f.systemName = "Debian GNU/Linux 12 (bookworm)";
  f.wifiIp = "192.168.1.23";
  f.central = "bluetooth     on\npinned        X\n";
  // The log has no closing line feed, and the report must not add one after it.
  f.log = "01-15 08:00:00.000 I Companion: one\n01-15 08:00:01.000 W Companion: two";
  return f;
}

// Spaces and line feeds count here, since the texts are compared as one string. The central's
// block goes in as it stands, with its own closing line feed, between two empty lines. Flags that
// are false, such as autoBrightness, leave no word behind.
TEST(DiagnosticsReport, ConnectedReportByteForByte) {
  const std::string expected =
      "link          connected to Ulvo G1  mtu 185\n"
      "service       running\n"
      "pairing       pinned 6D1F0A2E-93B4-4C77-A1D0-5E8F00C2B9A1 Ulvo G1\n"
      "this phone    x86_64  Debian GNU/Linux 12 (bookworm)\n"
      "network       192.168.1.23\n"
      "\n"
      "bluetooth     on\n"
      "pinned        X\n"
      "\n"
      "glasses       G1  android 12\n"
      "rom           Ulvo OS 2.4.1\n"
      "battery       87%  charging\n"
      "storage       5.0 GB free of 32.0 GB\n"
      "brightness    40%\n"
      "volume        60%\n"
      "assistant     on  mode cotavro\n"
      "wake word     hey ulvo  (running on the DSP)\n"
      "\n"
      "last command  photo  FAILED camera busy\n"
      "\n"
      "---- link log ----\n"
      "01-15 08:00:00.000 I Companion: one\n"
      "01-15 08:00:01.000 W Companion: two";
  EXPECT_EQ(R::text(connectedFacts()), expected);
}

// With neither an acknowledgement nor a log, both blocks drop out together with the empty line
// before them, so the report stops right after the glasses block, and its final line feed stays. A
// missing status shrinks that block to a single line, and an empty network address reads "none".
TEST(DiagnosticsReport, QuietLinkEndsWithALineFeedAndPlaceholders) {
  DiagnosticsFacts f;
  f.phase = Companion::Phase::notPaired();
  f.model = "aarch64";
  f.systemName = "Linux 6.1.0";
  f.central = "ready         false\n";
  const std::string expected =
      "link          not paired\n"
      "service       running\n"
      "pairing       not paired\n"
      "this phone    aarch64  Linux 6.1.0\n"
      "network       none\n"
      "\n"
      "ready         false\n"
      "\n"
      "glasses       nothing reported yet\n";
  EXPECT_EQ(R::text(f), expected);
}

// Each case passes the same MTU of 185, yet only the connected phase may print it.
TEST(DiagnosticsReport, LinkLineFollowsThePhase) {
  struct Case {
    Companion::Phase phase;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Companion::Phase::searching("Looking for your glasses…"), "searching — Looking for your glasses…"},
      {Companion::Phase::connected("G"), "connected to G  mtu 185"},
      {Companion::Phase::awaitingApproval(), "waiting for approval on the glasses"},
      {Companion::Phase::notPaired(), "not paired"},
  };
  for (const auto& c : cases) EXPECT_EQ(R::linkStatus(c.phase, 185), c.line) << c.phase.describe();
}

std::vector<std::string> lines(const std::string& text) {
  return test::splitLines(text);
}

// The glasses block of a report whose status holds only `sys`.
std::vector<std::string> glassesBlock(const std::string& sysJson) {
  DiagnosticsFacts f;
  f.sys = Dict::parse(sysJson);
  // The offset of 7 holds only while the central text stays empty, because each line in it would
  // push the glasses block down. No acknowledgement or log is set either, so the slice up to the
  // end holds nothing but glasses lines.
  auto all = lines(R::text(f));
  // Five link lines, an empty one, the central (none here) and the empty line after it.
  return std::vector<std::string>(all.begin() + 7, all.end());
}

// An absent number reads -1 and is printed as such, while an absent size or text becomes "?". In
// the second status 1073741823 bytes is one short of a gigabyte and stays at 1023 MB, and the text
// "5" is no number, so the free size is "?".
TEST(DiagnosticsReport, MissingAndOddStatusValuesShowPlaceholders) {
  EXPECT_EQ(glassesBlock(R"({"device":"G1"})"), (std::vector<std::string>{
                                                    "glasses       G1  android ?",
                                                    "rom           Ulvo OS ?",
                                                    "battery       -1%",
                                                    "storage       ? free of ?",
                                                    "brightness    -1%",
                                                    "volume        -1%",
                                                    "assistant     off  mode ?",
                                                    "wake word     ?  (running on the CPU)",
                                                }));
  // Booleans count as 1 and 0, reals are cut toward zero, texts are no numbers.
  EXPECT_EQ(glassesBlock(R"({"device":7,"android":true,"rom":3.5,"battery":55.7,"charging":1,"freeBytes":"5",
      "totalBytes":1073741823,"brightness":-2.5,"autoBrightness":0.5,"volume":"42","assistant":2,"mode":false,
      "wakeWord":null,"dsp":0})"),
            (std::vector<std::string>{
                "glasses       7  android 1",
                "rom           Ulvo OS 3.5",
                "battery       55%  charging",
                "storage       ? free of 1023 MB",
                "brightness    -2%",
                "volume        -1%",
                "assistant     on  mode 0",
                "wake word     ?  (running on the CPU)",
            }));
}

// The flag does not simply follow the whole number: 55.7 reads as 55 but as false, while 3.0 reads
// as 3 and true. Numbers beyond the signed 64-bit range stop at its limit, so 18446744073709551615
// and 1e300 both give INT64_MAX. Lists, objects and null read like an absent key.
TEST(DiagnosticsReport, ValueReaders) {
  struct Case {
    const char* json;  // null: the key is absent
    std::string str;
    std::int64_t integer;
    bool boolean;
  };
  const std::vector<Case> cases = {
      {nullptr, "?", -1, false},
      {"34", "34", 34, true},
      {"0", "0", 0, false},
      {"55.7", "55.7", 55, false},
      {"-2.5", "-2.5", -2, false},
      {"3.0", "3", 3, true},
      {"true", "1", 1, true},
      {"false", "0", 0, false},
      {"\"42\"", "42", -1, false},
      {"null", "?", -1, false},
      {"[1]", "?", -1, false},
      {"{\"a\":1}", "?", -1, false},
      {"18446744073709551615", "18446744073709551615", INT64_MAX, true},
      {"-9223372036854775808", "-9223372036854775808", INT64_MIN, true},
      {"1e300", "1e+300", INT64_MAX, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.json ? c.json : "(absent)";
    // The pointer below aims into this optional, so the parsed value has to outlive the four
    // reader calls. A null pointer is how the readers are told that the key is absent.
    std::optional<Dict> v;
    if (c.json) v = Dict::parse(c.json);
    const Dict* p = v ? &*v : nullptr;
    EXPECT_EQ(R::str(p), c.str) << label;
    EXPECT_EQ(R::intValue(p), c.integer) << label;
    EXPECT_EQ(R::int64(p), c.integer) << label;
    EXPECT_EQ(R::boolValue(p), c.boolean) << label;
  }
}

// Megabytes are cut, not rounded: 1048575 bytes is still "0 MB". From 1073741824 bytes on the unit
// changes and one decimal appears, so 1610612736 gives "1.5 GB". A negative size, which is what
// the number reader returns for a missing value, becomes "?".
TEST(DiagnosticsReport, SizesInMegabytesThenGigabytes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-1, "?"},
      {0, "0 MB"},
      {1048575, "0 MB"},
      {1048576, "1 MB"},
      {1073741823, "1023 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {1020054732800, "950.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(R::mb(bytes), text) << bytes;
}

// The space between id and name is written even when no name follows, so the line ends in a blank.
// An editor that trims trailing blanks inside these strings would break the comparison.
TEST(DiagnosticsReport, PairingLineKeepsTheSpaceOfAnEmptyName) {
  DiagnosticsFacts f = connectedFacts();
  f.pinnedName.clear();
  EXPECT_EQ(lines(R::text(f))[2], "pairing       pinned 6D1F0A2E-93B4-4C77-A1D0-5E8F00C2B9A1 ");
  f.pinnedId.reset();  // a pin whose id cannot be read
  EXPECT_EQ(lines(R::text(f))[2], "pairing       pinned ? ");
}

// A missing "ok" counts as failed, and the number 1 counts as true. Action and error are taken
// only when they are texts: with the action 5 nothing stands between the label's two blanks and
// the two before FAILED, which makes four in a row.
TEST(DiagnosticsReport, LastCommandLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"photo","ok":true})", "last command  photo  ok"},
      {R"({"action":"video","ok":1})", "last command  video  ok"},
      {R"({"action":"photo","error":"busy"})", "last command  photo  FAILED busy"},
      {R"({"action":"photo","ok":false})", "last command  photo  FAILED "},
      {R"({"action":5,"ok":false,"error":7})", "last command    FAILED "},
  };
  for (const auto& [ack, line] : cases) {
    DiagnosticsFacts f;
    f.lastAck = Dict::parse(ack);
    const auto all = lines(R::text(f));
    // Stops the test before size() - 2 can wrap around on a report that is too short.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "") << ack;
    EXPECT_EQ(all.back(), line) << ack;
  }
}

TEST(DiagnosticsReport, LogBlockKeepsTheLast80LinesEmptyOnesIncluded) {
  std::string log;
  for (int i = 1; i <= 81; ++i) {
    if (i > 1) log += "\n";
    log += i == 50 ? "" : "line " + std::to_string(i);
  }
  DiagnosticsFacts f;
  f.log = log;
  const std::string report = R::text(f);
  const std::string head = "\n---- link log ----\n";
  const auto at = report.find(head);
  ASSERT_NE(at, std::string::npos);
  const auto tail = lines(report.substr(at + head.size()));
  ASSERT_EQ(tail.size(), 80u);
  EXPECT_EQ(tail.front(), "line 2");
  EXPECT_EQ(tail[48], "");
  EXPECT_EQ(tail.back(), "line 81");
  EXPECT_NE(report.back(), '\n');
}

// The report of a live session: what the glasses said, through the real session and central.
class DiagnosticsReportLive : public test::CompanionFixture {};

// The refresh needs the second of simulated time for its answer to arrive. The marker is noted
// last and the clock then stands still, so it must close the report, and the central's description
// can be compared with the one gathered just before.
TEST_F(DiagnosticsReportLive, GathersTheSessionTheCentralAndTheLog) {
  upAndLetIn();
  companion->refresh();
  run(std::chrono::seconds(1));
  LinkLog::note("Test", "marker");
  const DiagnosticsFacts f = R::gather(*companion);
  EXPECT_EQ(f.central, companion->ble().describe());
  const auto all = lines(R::text(f));
  EXPECT_EQ(all[0], "link          connected to Ulvo  mtu 185");
  EXPECT_EQ(all[2], "pairing       pinned " + sim->identifier().upper() + " Ulvo");
  EXPECT_EQ(all[3], "this phone    " + Companion::modelName() + "  " + DeviceFacts::systemName());
  // Searched for as a whole line, because the central's block above it has no fixed number of
  // lines and an index would not hold.
  const auto glasses = std::find(all.begin(), all.end(),
                                 "glasses       " + *Wire::text(companion->sys(), "device") + "  android " +
                                     *Wire::text(companion->sys(), "android"));
  EXPECT_NE(glasses, all.end());
  EXPECT_TRUE(all.back().ends_with("I Test: marker"));
}

}  // namespace
}  // namespace tavro
