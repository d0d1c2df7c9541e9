// The fixture of the tests that run the built app on a real X display (Xvfb): the window is
// driven with synthetic pointer input from xdotool, what it shows is read from its UI report
// (--ui-report), and what reached the glasses from the simulator's record. A program using it
// defines ULVO_APP, ULVO_GLASSES_SIM and TAVRO_E2E_DIR (where its screenshots go).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GlassesRecord.h"
#include "Link/Wire.h"
#include "Platform/Storage/Files.h"

namespace tavro::test {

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
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdotool")) << "xdotool is missing: scripts/bootstrap installs it";
    std::filesystem::create_directories(home);
    std::filesystem::remove_all(report);
    std::filesystem::create_directories(shots);
    // Casting stays on loopback and nothing reaches the machine's own system bus.
    env = {"ULVO_HOME=" + home.string(), "ULVO_RADIO_SOCKET=" + radio.string(), "SDL_VIDEODRIVER=x11",
           "ULVO_LAN=loopback", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-system-bus").string()};
  }

  test::ChildProcess::Options options() const {
    test::ChildProcess::Options o;
    o.set = env;
    o.unset = {"ULVO_BLUETOOTH"};
    return o;
  }

  // The simulated glasses, recording what reaches them, and then the app beside them.
  void start() {
    ASSERT_NO_FATAL_FAILURE(startGlasses({}, "serving the radio"));
    startApp();
  }
  // The simulated glasses on the radio with `extra` options, recording what reaches them, once
  // they print `ready`.
  void startGlasses(const std::vector<std::string>& extra, const std::string& ready) {
    std::vector<std::string> simArgs{ULVO_GLASSES_SIM, "--radio", radio.string(), "--record",
                                     (dir.path() / "record.bin").string()};
    simArgs.insert(simArgs.end(), extra.begin(), extra.end());
    glasses.emplace(simArgs, dir.path() / "sim.log", options());
    ASSERT_TRUE(test::waitForText(dir.path() / "sim.log", ready)) << test::fileText(dir.path() / "sim.log");
  }
  // The app, with `extra` arguments after the report's.
  void startApp(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{ULVO_APP, "--ui-report", report.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    app.emplace(args, dir.path() / "app.log", options());
  }
  std::string appLog() const { return test::fileText(dir.path() / "app.log"); }
  // What a failed wait shows: the app's log, and more where more programs run.
  virtual std::string logs() const { return appLog(); }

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
  bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(40)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool waitForText(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) const {
    return waitFor([&] { return find(text).has_value(); }, limit);
  }
  // Until the window has taken every input sent so far (a scroll, say) and its report shows where
  // things now stand: the report tells of a turn that found no input waiting after now.
  bool waitForInputTaken(std::chrono::seconds limit = std::chrono::seconds(40)) const {
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return waitFor(
        [&] {
          const std::string quiet = test::fileText(report / "quiet");
          return !quiet.empty() && std::chrono::microseconds(std::atoll(quiet.c_str())) > since;
        },
        limit);
  }
  // The frame on screen now, kept under `name` in the build folder (after the report caught up).
  void keep(const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::error_code ec;
    std::filesystem::copy_file(report / "screen.png", shots / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }

  // Past the tour, the gate's "Pair glasses", and a tap on the glasses in the list, each screen
  // given the time to come in before it is tapped; the list is kept as `sheet` when named.
  void pairFromTheGate(const std::string& sheet = "") {
    ASSERT_TRUE(waitForText("Skip")) << logs();
    ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(clickText("Skip"));
    ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << logs();
    ASSERT_TRUE(waitForText("Pair your glasses")) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(clickText("Pair glasses"));
    ASSERT_TRUE(waitForText("Ulvo")) << logs();
    if (sheet.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    } else {
      keep(sheet);
    }
    ASSERT_TRUE(clickText("Ulvo"));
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
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      xdotool({"mousemove", "--window", window(), px(fromX + (toX - fromX) * i / 8), px(y)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      ok = xdotool(
          {"mousemove", "--window", window(), px(fromX + (toX - fromX) * i / 8), px(fromY + (toY - fromY) * i / 8)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path radio = dir.path() / "radio.sock";
  std::filesystem::path report = std::filesystem::path(TAVRO_E2E_DIR) / "report";
  std::filesystem::path shots = std::filesystem::path(TAVRO_E2E_DIR);
  std::vector<std::string> env;
  mutable double scale = 1;
  std::string windowId;
  // Stopped before the folder they write into goes, the app first.
  std::optional<test::ChildProcess> glasses;
  std::optional<test::ChildProcess> app;
};

}  // namespace tavro::test
