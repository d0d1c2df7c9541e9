#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HomeFixture.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = Wire::Dict;
using Mode = CastControl::Mode;
using Phase = Companion::Phase;

class Tiles : public test::HomeFixture {
 protected:
  void silentHome() {
    upWithSilentGlasses();
    showHome();
    run(milliseconds(100));
    sim->clearReceived();
  }
  void sent(const std::vector<std::string>& actions) {
    run(milliseconds(100));
    EXPECT_EQ(camActions(), actions);
  }
};

TEST_F(Tiles, AStillIsBusyUntilItsAcknowledgementOr8SecondsWithout) {
  silentHome();
  EXPECT_EQ(captureFaces(), "pppppp");
  tapTile("ic_cap_photo");
  // Busy at once, before anything is sent back; the others wait.
  EXPECT_EQ(captureFaces(), "B-----");
  sent({"photo"});
  // Tapping the busy tile again sends nothing.
  tapTile("ic_cap_photo");
  sent({"photo"});  // 200 ms since the tap
  run(milliseconds(7700));
  EXPECT_EQ(captureFaces(), "B-----");
  run(milliseconds(200));
  EXPECT_EQ(captureFaces(), "pppppp");
  // A "busy" acknowledgement 5 s in gives the still a fresh 8 s.
  tapTile("ic_cap_ar_photo");
  EXPECT_EQ(captureFaces(), "-B----");
  run(seconds(5));
  ack({{"event", "capture"}, {"state", "busy"}, {"mode", "ar_photo"}});
  run(milliseconds(7900));
  EXPECT_EQ(captureFaces(), "-B----");
  run(milliseconds(200));
  EXPECT_EQ(captureFaces(), "pppppp");
  // Its closing acknowledgement ends it at once.
  tapTile("ic_cap_screenshot");
  ack({{"event", "capture"}, {"state", "done"}, {"mode", "screenshot"}});
  EXPECT_EQ(captureFaces(), "pppppp");
}

// The tiles of a row share it equally, whatever face each shows; the second row's two tiles are
// as wide as the first row's four.
TEST_F(Tiles, EveryCaptureTileHasTheSameWidthBusyOrNot) {
  silentHome();
  tapTile("ic_cap_photo");
  ASSERT_EQ(captureFaces(), "B-----");
  std::vector<double> widths;
  for (const char* label : {"photo", "ar_photo", "video", "ar_video", "screenshot", "screen_rec"}) {
    widths.push_back(host->get(Query::byText(S::t(label))).frame().width);
  }
  std::vector<NodeRef> tiles = host->findAll(Query::byRole(Role::button));
  std::vector<double> faces;
  for (auto& t : tiles) {
    const std::string caption = t.text();
    for (const char* label : {"photo", "ar_photo", "video", "ar_video", "screenshot", "screen_rec"}) {
      if (caption == S::t(label)) faces.push_back(t.frame().width);
    }
  }
  ASSERT_EQ(faces.size(), 6u);
  for (double w : faces) EXPECT_NEAR(w, faces[0], 0.01);
  EXPECT_NEAR(faces[0], (390 - 32 - 30) / 4.0, 0.01);
}

TEST_F(Tiles, ARecordingIsActiveAtOnceAndASecondTapAsksToStop) {
  silentHome();
  tapTile("ic_cap_video");
  EXPECT_EQ(captureFaces(), "--A---");
  EXPECT_EQ(tile("ic_cap_video").caption(), S::t("stop"));
  run(seconds(30));
  EXPECT_EQ(captureFaces(), "--A---") << "a recording has no watchdog";
  tapTile("ic_cap_video");
  EXPECT_EQ(captureFaces(), "--A---") << "the face stays until the glasses say the recording ended";
  sent({"video", "stop"});
  ack({{"event", "capture"}, {"state", "done"}, {"mode", "video"}});
  EXPECT_EQ(captureFaces(), "pppppp");
  // The screen recording is shown as "screen_rec" and sent as "screenrec".
  EXPECT_EQ(tile("ic_cap_screenrec").label, S::t("screen_rec"));
  tapTile("ic_cap_screenrec");
  sent({"video", "stop", "screenrec"});
}

TEST_F(Tiles, AcknowledgementsDriveTheTilesWhoeverStartedTheCapture) {
  silentHome();
  struct Case {
    const char* name;
    Json ack;
    std::string faces;
  };
  const std::vector<Case> cases{
      {"recording, no mode, while idle", {{"event", "capture"}, {"state", "recording"}}, "--A---"},
      {"it ends", {{"event", "capture"}, {"state", "done"}}, "pppppp"},
      {"recording the screen", {{"event", "capture"}, {"state", "recording"}, {"mode", "screenrec"}}, "-----A"},
      {"recording keeps the current mode", {{"event", "capture"}, {"state", "recording"}}, "-----A"},
      {"no state ends it", {{"event", "capture"}}, "pppppp"},
      {"a mode no tile sends", {{"event", "capture"}, {"state", "recording"}, {"mode", "hologram"}}, "------"},
      {"another state ends it", {{"event", "capture"}, {"state", "idle"}}, "pppppp"},
      {"busy without a mode while idle", {{"event", "capture"}, {"state", "busy"}}, "pppppp"},
      {"not a capture", {{"event", "other"}, {"state", "recording"}, {"mode", "video"}}, "pppppp"},
      {"busy with a mode", {{"event", "capture"}, {"state", "busy"}, {"mode", "photo"}}, "B-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ack(c.ack);
    EXPECT_EQ(captureFaces(), c.faces);
  }
  // The last "busy" restarted the watchdog: 8 s later the still is over.
  run(seconds(8));
  EXPECT_EQ(captureFaces(), "pppppp");
  // The same acknowledgement again (same "seen") acts once.
  ack({{"event", "capture"}, {"state", "recording"}, {"mode", "video"}});
  EXPECT_EQ(captureFaces(), "--A---");
  companion->lastAck = Json{{"event", "capture"}, {"state", "done"}, {"seen", seen}};
  host->update();
  EXPECT_EQ(captureFaces(), "--A---");
  EXPECT_TRUE(camActions().empty()) << "acknowledgements send nothing";
}

TEST_F(Tiles, AHomeMadeAnewFollowsOnlyTheNextAcknowledgement) {
  silentHome();
  ack({{"event", "capture"}, {"state", "recording"}, {"mode", "video"}});
  EXPECT_EQ(captureFaces(), "--A---");
  host.reset();
  showHome();
  EXPECT_EQ(captureFaces(), "pppppp");
  ack({{"event", "capture"}, {"state", "recording"}, {"mode", "ar_video"}});
  EXPECT_EQ(captureFaces(), "---A--");
}

TEST_F(Tiles, WithTheLinkDownATapOnlySaysSo) {
  makeCompanion();
  showHome();
  tapTile("ic_cap_photo");
  EXPECT_TRUE(shows(S::t("connect_to_your_glasses_first")));
  EXPECT_EQ(captureFaces(), "pppppp");
  cast->mode = Mode::receiving;
  host->update();
  tapTile("ic_cast_receive");
  EXPECT_EQ(cast->mode(), Mode::receiving) << "with the link down a running cast cannot be stopped here";
}

TEST_F(Tiles, CastTilesStartTheirDirectionAndStopTheirOwnCast) {
  silentHome();
  EXPECT_TRUE(tile("ic_cast_receive").enabled && !tile("ic_cast_receive").active);
  EXPECT_TRUE(tile("ic_cast_send").enabled && !tile("ic_cast_send").active);
  // Receiving: the receiver starts and the glasses are asked to send to this phone.
  tapTile("ic_cast_receive");
  run(milliseconds(100));
  EXPECT_EQ(cast->mode(), Mode::receiving);
  EXPECT_EQ(castCalls->take(), (std::vector<std::string>{"receiver start 127.0.0.1", "idle off", "present"}));
  ASSERT_EQ(jsonToGlasses(Wire::CAST).size(), 1u);
  EXPECT_EQ(Wire::text(jsonToGlasses(Wire::CAST)[0], "action"), "send");
  // While one direction runs its tile is active and offers to stop; the other waits.
  host->update();
  EXPECT_TRUE(tile("ic_cast_receive").active);
  EXPECT_FALSE(tile("ic_cast_send").enabled);
  tapTile("ic_cast_receive");
  EXPECT_EQ(cast->mode(), Mode::none);
  EXPECT_EQ(test::logLinesOf(CastControl::tag).back(), "I cast stopped (was receiving): Stop was pressed");
  // Sending: the glasses are asked to receive and the broadcast sheet is offered.
  castCalls->take();
  host->update();
  tapTile("ic_cast_send");
  EXPECT_EQ(cast->mode(), Mode::sending);
  EXPECT_EQ(castCalls->take(), (std::vector<std::string>{"discovery start", "picker"}));
  run(milliseconds(100));
  ASSERT_EQ(jsonToGlasses(Wire::CAST).size(), 3u);  // send, stop, receive
  EXPECT_EQ(Wire::text(jsonToGlasses(Wire::CAST)[2], "action"), "receive");
  host->update();
  EXPECT_FALSE(tile("ic_cast_receive").enabled);
  EXPECT_TRUE(tile("ic_cast_send").active);
}

TEST_F(Tiles, TheWatchdogOfAGoneHomeTouchesNothing) {
  silentHome();
  tapTile("ic_cap_photo");
  home().show("a toast");
  host.reset();
  run(seconds(10));
  showHome();
  EXPECT_EQ(captureFaces(), "pppppp");
}

}  // namespace
}  // namespace tavro
