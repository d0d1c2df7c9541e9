// The app and the simulated glasses as two processes, on a real X display (Xvfb): the window is
// driven with synthetic pointer input from xdotool, what it shows is read from its UI report
// (--ui-report), and what reached the glasses from the simulator's record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GlassesRecord.h"
#include "Link/Wire.h"
#include "Platform/Storage/Files.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// One line of the report: what is drawn, and where, in points.
struct Shown {
  std::string role;
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;
  double midX() const { return x + w / 2; }
  double midY() const { return y + h / 2; }
};

class AppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::string(std::getenv("DISPLAY")).empty()) {
      GTEST_SKIP() << "needs an X display (the test runs on a display server of its own)";
    }
    ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool is missing: scripts/bootstrap installs it";
    fs::create_directories(home);
    fs::remove_all(report);
    fs::create_directories(shots);
    env = {"ULVO_HOME=" + home.string(), "ULVO_RADIO_SOCKET=" + radio.string(), "SDL_VIDEODRIVER=x11"};
  }

  test::ChildProcess::Options options() const {
    test::ChildProcess::Options o;
    o.set = env;
    o.unset = {"ULVO_BLUETOOTH"};
    return o;
  }

  // The simulated glasses, recording what reaches them, and then the app beside them.
  void start() {
    std::vector<std::string> simArgs{ULVO_GLASSES_SIM, "--radio", radio.string(), "--record",
                                     (dir.path() / "record.bin").string()};
    glasses.emplace(simArgs, dir.path() / "sim.log", options());
    ASSERT_TRUE(test::waitForText(dir.path() / "sim.log", "serving the radio"))
        << test::fileText(dir.path() / "sim.log");
    app.emplace(std::vector<std::string>{ULVO_APP, "--ui-report", report.string()}, dir.path() / "app.log", options());
  }
  std::string appLog() const { return test::fileText(dir.path() / "app.log"); }

  std::vector<Shown> read() const {
    std::vector<Shown> out;
    std::ifstream in(report / "ui.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Shown s;
      std::getline(fields, s.role, '\t');
      if (s.role == "window") {
        fields >> s.w >> s.h >> scale;
        continue;
      }
      std::string number;
      for (double* v : {&s.x, &s.y, &s.w, &s.h}) {
        std::getline(fields, number, '\t');
        *v = std::atof(number.c_str());
      }
      std::getline(fields, s.text);
      out.push_back(s);
    }
    return out;
  }
  std::optional<Shown> find(const std::string& text, const std::string& role = "text") const {
    for (const Shown& s : read()) {
      if (s.role == role && s.text == text) return s;
    }
    return std::nullopt;
  }
  // Waits in real time until `ready` holds for the report.
  bool waitFor(const std::function<bool()>& ready, seconds limit = seconds(40)) const {
    const auto deadline = steady_clock::now() + limit;
    while (!ready()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }
  bool waitForText(const std::string& text, seconds limit = seconds(40)) const {
    return waitFor([&] { return find(text).has_value(); }, limit);
  }
  // The frame on screen now, kept under `name` in the build folder (after the report caught up).
  void keep(const std::string& name) {
    std::this_thread::sleep_for(milliseconds(600));
    std::error_code ec;
    fs::copy_file(report / "screen.png", shots / (name + ".png"), fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }

  // xdotool, given points of the window.
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    test::ChildProcess run(args, dir.path() / "xdotool.log");
    return run.wait() == 0;
  }
  std::string window() {
    if (windowId.empty()) {
      test::ChildProcess::Options o;
      int out[2];
      if (::pipe(out) != 0) return {};
      o.stdoutFd = out[1];
      test::ChildProcess search({"/usr/bin/xdotool", "search", "--sync", "--name", "Ulvo Tavro"},
                                dir.path() / "search.log", o);
      ::close(out[1]);
      search.wait();
      char buf[64] = {};
      ssize_t n = ::read(out[0], buf, sizeof buf - 1);
      ::close(out[0]);
      windowId = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      windowId = windowId.substr(0, windowId.find('\n'));
    }
    return windowId;
  }
  std::string px(double points) const { return std::to_string(static_cast<long>(std::lround(points * scale))); }
  bool click(double x, double y) {
    return xdotool({"mousemove", "--window", window(), px(x), px(y)}) && xdotool({"click", "1"});
  }
  bool clickText(const std::string& text) {
    std::optional<Shown> s = find(text);
    return s && click(s->midX(), s->midY());
  }
  bool drag(double fromX, double y, double toX) {
    if (!xdotool({"mousemove", "--window", window(), px(fromX), px(y)}) || !xdotool({"mousedown", "1"})) return false;
    for (int i = 1; i <= 8; ++i) {
      std::this_thread::sleep_for(milliseconds(40));
      xdotool({"mousemove", "--window", window(), px(fromX + (toX - fromX) * i / 8), px(y)});
    }
    std::this_thread::sleep_for(milliseconds(100));
    return xdotool({"mouseup", "1"});
  }
  bool wheelDown(int notches) {
    if (!xdotool({"mousemove", "--window", window(), px(195), px(500)})) return false;
    for (int i = 0; i < notches; ++i) xdotool({"click", "5"});
    return true;
  }

  // The PAD payloads that reached the glasses, in order.
  std::vector<Bytes> padsReceived() const {
    std::vector<Bytes> out;
    for (const auto& m : test::readGlassesRecord(dir.path() / "record.bin")) {
      if (m.op == Wire::PAD) out.push_back(m.payload);
    }
    return out;
  }
  std::size_t padsOf(std::uint8_t subtype) const {
    std::size_t n = 0;
    for (const Bytes& p : padsReceived()) n += !p.empty() && p[0] == subtype;
    return n;
  }
  // A press, eight steps to (toX, toY) and a lift, with Ctrl held throughout when `control`
  // (the window then lays a second finger beside the pointer).
  bool stroke(double fromX, double fromY, double toX, double toY, bool control) {
    if (control && (!xdotool({"windowfocus", "--sync", window()}) || !xdotool({"keydown", "ctrl"}))) return false;
    bool ok = xdotool({"mousemove", "--window", window(), px(fromX), px(fromY)}) && xdotool({"mousedown", "1"});
    for (int i = 1; ok && i <= 8; ++i) {
      std::this_thread::sleep_for(milliseconds(40));
      ok = xdotool(
          {"mousemove", "--window", window(), px(fromX + (toX - fromX) * i / 8), px(fromY + (toY - fromY) * i / 8)});
    }
    std::this_thread::sleep_for(milliseconds(100));
    ok = xdotool({"mouseup", "1"}) && ok;
    if (control) ok = xdotool({"keyup", "ctrl"}) && ok;
    return ok;
  }

  std::vector<Wire::Dict> received(std::uint8_t op) const {
    std::vector<Wire::Dict> out;
    for (const auto& m : test::readGlassesRecord(dir.path() / "record.bin")) {
      if (m.op == op) out.push_back(Wire::parse(m.payload));
    }
    return out;
  }

  TempFolder dir{"app-e2e"};
  fs::path home = dir.path() / "home";
  fs::path radio = dir.path() / "radio.sock";
  fs::path report = fs::path(TAVRO_E2E_DIR) / "report";
  fs::path shots = fs::path(TAVRO_E2E_DIR);
  std::vector<std::string> env;
  mutable double scale = 1;
  std::string windowId;
  // Stopped before the folder they write into goes, the app first.
  std::optional<test::ChildProcess> glasses;
  std::optional<test::ChildProcess> app;
};

TEST_F(AppEndToEnd, PairFromTheGateThenHomeShowsTheGlassesAndDrivesThem) {
  ASSERT_NO_FATAL_FAILURE(start());

  // The first start: the tour over the gate.
  ASSERT_TRUE(waitForText("Skip")) << appLog();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  keep("e2e-tour");
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << appLog();
  ASSERT_TRUE(find("Pair your glasses"));
  keep("e2e-gate");

  // The picker lists the simulated glasses; a tap pins them.
  ASSERT_TRUE(clickText("Pair glasses"));
  ASSERT_TRUE(waitForText("Ulvo")) << appLog();
  keep("e2e-sheet");
  ASSERT_TRUE(clickText("Ulvo"));

  // Their HELLO lets the phone in: Home with the simulator's battery, storage and identity.
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();
  ASSERT_TRUE(waitForText("82%")) << appLog();
  EXPECT_TRUE(find("21.5 GB"));
  EXPECT_TRUE(find("Ulvo One   ·   Ulvo OS 2.3.1   ·   wake word “Ulvo” (on the DSP)"));
  EXPECT_FALSE(find("Pair your glasses"));
  keep("e2e-home");

  // A brightness slider let go reaches the glasses as one SET.
  wheelDown(12);
  // Until the scroll has come to rest with the display section in view.
  double lastY = -1;
  ASSERT_TRUE(waitFor([&] {
    auto b = find("Brightness");
    if (!b || b->y < 100 || b->y > 700) return false;
    const bool still = b->y == lastY;
    lastY = b->y;
    std::this_thread::sleep_for(milliseconds(300));
    return still;
  })) << "the display section did not scroll into view";
  std::optional<Shown> title = find("Brightness");
  std::optional<Shown> slider;
  for (const Shown& s : read()) {
    if (s.role == "slider" && s.y > title->y && (!slider || s.y < slider->y)) slider = s;
  }
  ASSERT_TRUE(slider);
  const double track = slider->w - 28;
  const double thumb = slider->x + 14 + track * 0.6;  // the simulator reports 60
  ASSERT_TRUE(drag(thumb, slider->midY(), thumb + track * 0.25));
  ASSERT_TRUE(waitFor([&] { return !received(Wire::SET).empty(); }, seconds(20))) << appLog();
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<Wire::Dict> sets = received(Wire::SET);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_TRUE(sets[0].contains("brightness"));
  EXPECT_TRUE(sets[0]["brightness"].is_number_integer());
  EXPECT_NEAR(sets[0]["brightness"].get<double>(), 85, 3);
  ASSERT_TRUE(waitForText(std::to_string(sets[0]["brightness"].get<int>()) + "%"));
  keep("e2e-home-slider");

  // The photo tile sends CAM; the simulator's acknowledgements busy it and then settle it.
  std::optional<Shown> photo = find("Photo");
  if (!photo || photo->y < 60) {
    xdotool({"mousemove", "--window", window(), px(195), px(500)});
    for (int i = 0; i < 6; ++i) xdotool({"click", "4"});
    ASSERT_TRUE(waitFor([&] {
      auto p = find("Photo");
      return p && p->y > 60;
    }));
    photo = find("Photo");
  }
  ASSERT_TRUE(click(photo->midX(), photo->midY()));
  ASSERT_TRUE(waitFor([&] { return !received(Wire::CAM).empty(); }, seconds(20))) << appLog();
  EXPECT_EQ(Wire::text(received(Wire::CAM)[0], "action"), "photo");
  auto spinning = [&] {
    for (const Shown& s : read()) {
      if (s.role == "progress") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(spinning, seconds(10))) << "the tile never turned busy";
  keep("e2e-home-capture");
  ASSERT_TRUE(waitFor([&] { return !spinning(); }, seconds(20))) << "the glasses' acknowledgement never settled it";
  EXPECT_EQ(received(Wire::CAM).size(), 1u);

  // Ctrl-C ends the app as closing its window does: the window's loop ends and it exits cleanly.
  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();

  // Started again, dark: the tour covers the start again (nobody ticked "don't show again"), and
  // under it the glasses are still pinned, so Skip leads straight to Home.
  app.reset();
  windowId.clear();
  fs::remove_all(report);
  app.emplace(std::vector<std::string>{ULVO_APP, "--ui-report", report.string(), "--appearance", "dark"},
              dir.path() / "app.log", options());
  ASSERT_TRUE(waitForText("Skip")) << appLog();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  keep("e2e-tour-dark");
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << appLog();
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();
  ASSERT_TRUE(waitForText("82%")) << appLog();
  EXPECT_FALSE(find("Pair your glasses"));
  keep("e2e-home-dark");
  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

TEST_F(AppEndToEnd, TheTouchpadDrivesTheGlassesPointerClicksAndScrolls) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitForText("Skip")) << appLog();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  // Each screen is given the time to come in before it is tapped.
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << appLog();
  ASSERT_TRUE(waitForText("Pair your glasses")) << appLog();
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Pair glasses"));
  ASSERT_TRUE(waitForText("Ulvo")) << appLog();
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Ulvo"));
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();

  // Pushed from Home: the glasses hear at once that the touchpad is open.
  ASSERT_TRUE(waitForText("Touchpad & keyboard"));
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Touchpad & keyboard"));
  ASSERT_TRUE(waitForText("Left click")) << appLog();
  ASSERT_TRUE(waitFor(
      [&] {
        for (const Bytes& p : padsReceived()) {
          if (p == Bytes{Wire::PAD_IME, 1}) return true;
        }
        return false;
      },
      seconds(10)))
      << appLog();
  keep("e2e-touchpad");  // also lets the screen come in whole
  std::optional<Shown> centre = find("Touchpad");
  ASSERT_TRUE(centre);

  // A drag moves the glasses' pointer to the right, and nothing else.
  // The messages of one stroke can take a while to come on a busy machine: the sums are waited
  // for, and then given time to grow past what is expected.
  auto movedRight = [&] {
    long right = 0;
    for (const Bytes& p : padsReceived()) {
      if (p.size() == 5 && p[0] == Wire::PAD_MOVE) right += std::int16_t(std::uint16_t(p[1] << 8 | p[2]));
    }
    return right;
  };
  ASSERT_TRUE(stroke(centre->midX() - 60, centre->midY(), centre->midX() + 60, centre->midY(), false));
  // At least the gain of slow motion.
  EXPECT_TRUE(waitFor([&] { return movedRight() > 120 * scale; }, seconds(10))) << movedRight() << "\n" << appLog();
  EXPECT_EQ(padsOf(Wire::PAD_BTN), 0u);

  // A tap is a left click: button 1 down, then up.
  ASSERT_TRUE(click(centre->midX(), centre->midY()));
  ASSERT_TRUE(waitFor([&] { return padsOf(Wire::PAD_BTN) >= 2; }, seconds(10))) << appLog();
  std::vector<Bytes> buttons;
  for (const Bytes& p : padsReceived()) {
    if (!p.empty() && p[0] == Wire::PAD_BTN) buttons.push_back(p);
  }
  EXPECT_EQ(buttons, (std::vector<Bytes>{{Wire::PAD_BTN, 1, 1}, {Wire::PAD_BTN, 1, 0}}));
  std::this_thread::sleep_for(milliseconds(400));  // past the window of a double-tap drag

  // Ctrl held lays a second finger: the stroke scrolls, down by 72 points making three steps.
  const std::size_t moves = padsOf(Wire::PAD_MOVE);
  ASSERT_TRUE(stroke(centre->midX(), centre->midY() - 60, centre->midX(), centre->midY() + 12, true));
  auto scrolledDown = [&] {
    long down = 0;
    for (const Bytes& p : padsReceived()) {
      if (p.size() == 3 && p[0] == Wire::PAD_SCROLL) down += std::int8_t(p[1]);
    }
    return down;
  };
  EXPECT_TRUE(waitFor([&] { return scrolledDown() >= 3; }, seconds(10))) << scrolledDown() << "\n" << appLog();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(scrolledDown(), 3);
  for (const Bytes& p : padsReceived()) {
    if (p.size() == 3 && p[0] == Wire::PAD_SCROLL) {
      EXPECT_EQ(p[2], 0) << "a vertical stroke scrolled sideways";
    }
  }
  EXPECT_EQ(padsOf(Wire::PAD_MOVE), moves) << "two fingers moved the pointer";
  EXPECT_EQ(padsOf(Wire::PAD_BTN), 2u) << "the scroll clicked";

  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

}  // namespace
}  // namespace tavro
