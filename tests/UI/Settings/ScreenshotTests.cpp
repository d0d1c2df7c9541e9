#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "Assistant/Models/ModelsModel.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Strings/S.h"
#include "SettingsFixture.h"
#include "UI/Settings/GlassesSettingsView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {
namespace {

using namespace ui;
namespace fs = std::filesystem;

constexpr std::int64_t MIB = 1 << 20;

// The screens drawn whole in both appearances, written to the build folder for people to look at.
// Each picture is checked where it shows the screen's background and a card.
struct ScreenshotTest : test::ScreenFixture {
  void SetUp() override {
    test::ScreenFixture::SetUp();
    PhoneModels::manifestOverride = home.path() / "ai_manifest.json";
    nlohmann::json files = nlohmann::json::array();
    const auto add = [&](const std::string& dest, std::int64_t size, const std::string& group, bool have) {
      nlohmann::json e = {{"asset", dest}, {"dest", dest}, {"size", size}, {"required", group.empty()}};
      if (!group.empty()) e["group"] = group;
      files.push_back(e);
      if (!have) return;
      const fs::path at = PhoneModels::dir() / dest;
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary).put('x');
      fs::resize_file(at, static_cast<std::uintmax_t>(size));
    };
    add("vad.onnx", 2 * MIB, "", true);
    add("asr/moonshine-base/encoder.onnx", 80 * MIB, "", true);
    add("asr/whisper-de/encoder.onnx", 150 * MIB, "asr-de", false);
    add("mt/en-de/model.onnx", 300 * MIB, "mt-en-de", true);
    add("qwen3-4b-q4.gguf", 2500 * MIB, "llm", false);
    std::ofstream(*PhoneModels::manifestOverride) << nlohmann::json{{"files", files}}.dump();
  }
  void TearDown() override {
    PhoneModels::manifestOverride.reset();
    test::ScreenFixture::TearDown();
  }

  // Renders the whole column at `height` in both appearances; unless something is presented over
  // it, checks the screen's background and the card that holds `insideACard`.
  void capture(const std::string& name, double height, const std::optional<Query>& insideACard) {
    host->setSize({390, height});
    host->update();
    // A plain Rect and a flag: GCC 12's optimiser misreads an optional Rect here as unset.
    const bool checkCard = insideACard.has_value();
    const Rect card = checkCard ? host->get(*insideACard).frame() : Rect{};
    for (Appearance a : {Appearance::light, Appearance::dark}) {
      RenderedImage image = host->render(a, 2);
      const fs::path png =
          fs::path(TAVRO_SETTINGS_PNG_DIR) / (name + (a == Appearance::light ? "-light.png" : "-dark.png"));
      EXPECT_TRUE(image.writePng(png)) << png;
      if (!checkCard) continue;
      EXPECT_TRUE(near(image.pixel({4, height - 4}), Theme::bg().resolve(a))) << name;
      // Left of the text, inside the card's inset.
      EXPECT_TRUE(near(image.pixel({card.x - 6, card.center().y}), Theme::card().resolve(a))) << name;
    }
  }
  static bool near(const Rgba& x, const Rgba& y) {
    const double step = 1.5 / 255;
    return std::fabs(x.r - y.r) <= step && std::fabs(x.g - y.g) <= step && std::fabs(x.b - y.b) <= step;
  }
  void waitForModels() {
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] {
          host->update();
          return !host->findAll(Query::containing(ModelsModel::mb(2500 * MIB))).empty();
        },
        std::chrono::milliseconds(20000)));
  }
};

TEST_F(ScreenshotTest, TheSettingsScreen) {
  upAndLetIn();
  show<SettingsView>(Route::settings);
  waitForModels();
  capture("settings", 1400, Query::byText(S::t("sponsor_note")));
}

TEST_F(ScreenshotTest, TheGlassesSettingsListAndScreens) {
  upAndLetIn();
  show<GlassesSettingsView>(Route::glassesSettings);
  pass(std::chrono::milliseconds(300));
  capture("glasses-settings-list", 844, Query::byText("Brightness, screen timeout"));
  for (const char* screen : {"Wi-Fi", "Display", "About"}) {
    ASSERT_TRUE(host->tap(Query::byText(screen)));
    pass(std::chrono::milliseconds(300));
    std::string name = screen;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    capture("glasses-settings-" + name, 844, Query::byRole(Role::divider));
    if (name == "display") {
      // The choice's menu, open over the screen.
      ASSERT_TRUE(host->tap(Query::byText("30 s")));
      EXPECT_EQ(host->findAll(Query::bySymbol("checkmark")).size(), 1u);
      capture("glasses-settings-menu", 844, std::nullopt);
      ASSERT_TRUE(host->dismissPresentation());
    }
    ASSERT_TRUE(host->tap(Query::bySymbol("chevron.left")));
    pass(std::chrono::milliseconds(300));
  }
}

}  // namespace
}  // namespace tavro
