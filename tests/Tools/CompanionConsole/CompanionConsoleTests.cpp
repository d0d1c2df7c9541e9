// The console driver on a session against simulated glasses, on the virtual clock.
#include <gtest/gtest.h>

#include "CompanionFixture.h"
#include "Tools/CompanionConsole/CompanionConsole.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class CompanionConsoleTest : public test::CompanionFixture {
 protected:
  // The console is built around the companion, so that has to exist first. It is attached before
  // start, so that lines printed from the very beginning are collected.
  void SetUp() override {
    CompanionFixture::SetUp();
    addGlasses();
    makeCompanion();
    console =
        std::make_unique<CompanionConsole>(companion, [this](const std::string& line) { printed.push_back(line); });
    run(SimRadio::STATE_REPORT_DELAY);
    companion->start();
  }
  void TearDown() override {
    // The console goes before the base fixture is torn down, as it was given the companion and its
    // callback writes into this fixture.
    console.reset();
    CompanionFixture::TearDown();
  }
  bool printedLine(const std::string& line) const {
    return std::find(printed.begin(), printed.end(), line) != printed.end();
  }
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test. It serves lines whose remainder, such as the rest of a JSON object, is not
  // fixed.
  bool printedStarting(const std::string& start) const {
    return std::any_of(printed.begin(), printed.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }

  std::vector<std::string> printed;
  std::unique_ptr<CompanionConsole> console;
};

}  // namespace

// One session from listing to quitting, where each step relies on the ones before it. Replies come
// back from command at once, while what the glasses answer is printed only after run has moved the
// clock.
TEST_F(CompanionConsoleTest, APersonPairsAndDrivesTheGlasses) {
  run(300ms);
  EXPECT_TRUE(printedLine("  1) Ulvo  -55 dBm  " + sim->identifier().upper()));
  EXPECT_EQ(console->command("pair"), "pairing with Ulvo");
  run(2s);
  EXPECT_TRUE(printedLine("phase: connected(Ulvo)"));
  EXPECT_TRUE(printedStarting("status: {\"android\":\"14\""));

  EXPECT_EQ(console->command("cam video"), "CAM video sent");
  EXPECT_EQ(console->command("cfg screen SetSound"), "CFG_GET screen sent");
  EXPECT_EQ(console->command("set volume 55"), "SET volume sent");
  // Touchpad commands reply with an empty string when they succeed, so their effect is checked
  // further down in the bytes the glasses recorded.
  EXPECT_EQ(console->command("pad key recenter"), "");
  EXPECT_EQ(console->command("pad scroll 2 -1"), "");
  run(300ms);
  EXPECT_TRUE(printedStarting("acknowledged: {\"action\":\"video\""));
  EXPECT_TRUE(printedStarting("settings: {\"id\":\"SetSound\""));
  EXPECT_EQ(jsonToGlasses(Wire::CFG_GET).back()["token"], 1000001);
  EXPECT_EQ(glasses->status()["volume"], 55);
  // Scrolling by 2 and -1 arrives as 0x02 and 0xFF after the leading 0x03, since -1 in a signed
  // byte is 0xFF.
  EXPECT_EQ(glasses->recordsOf(Wire::PAD), (std::vector<Bytes>{{0x04, 0xFF, 0x01}, {0x03, 0x02, 0xFF}}));

  glasses->focus("hi");
  glasses->wantLocation(true);
  run(200ms);
  EXPECT_TRUE(printedStarting("text field focused: "));
  EXPECT_EQ(console->command("share on"), "sharing the location when the glasses ask (permission always)");
  // The glasses ask again because their first request came before sharing was turned on.
  glasses->wantLocation(true);
  run(200ms);
  EXPECT_TRUE(printedLine("location: streaming to the glasses"));

  EXPECT_EQ(console->command("unpair"), "unpaired");
  run(200ms);
  EXPECT_TRUE(printedLine("phase: notPaired"));
  // The identifier is accepted in lower case, while the reply gives it in upper case.
  EXPECT_EQ(console->command("pair " + sim->identifier().lower()), "pairing with " + sim->identifier().upper());
  run(2s);
  EXPECT_TRUE(companion->isUp());
  EXPECT_FALSE(console->quitting());
  EXPECT_EQ(console->command("quit"), "");
  EXPECT_TRUE(console->quitting());
}

// The clock is not moved after start, so no glasses are listed or connected. Well-formed commands
// then report the missing connection, while malformed ones such as "cfg reset" or "pad key nope"
// get their usage text even so.
TEST_F(CompanionConsoleTest, CommandsItCannotRunSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sys", "not connected"},
      {"log crashes", "not connected"},
      {"cfg screens", "not connected"},
      {"cfg reset", "cfg screens | cfg screen ID | cfg set ID KEY [VALUE]"},
      {"cam photo", "CAM photo not sent: the glasses are not connected"},
      {"set brightness", "set brightness needs a JSON value"},
      {"log crashes many", "log KIND [LINES]"},
      {"pad key nope", "pad key CODE or a key name"},
      {"pad button 1 sideways", "pad button B down|up"},
      {"pad click", "not connected: the touchpad's messages wait or are dropped"},
      {"pad wave", "pad move|click|button|scroll|page|key|ime|edit|select (help shows their arguments)"},
      {"pair 5", "looking for glasses to pair with"},  // nothing listed yet
      {"watch sometimes", "watch on or watch off"},
      {"dance", "unknown command dance (help lists them)"},
  };
  // The commands share one console, so a refused one must not change the reply to the next.
  for (const auto& [line, reply] : cases) EXPECT_EQ(console->command(line), reply) << line;
}
