// Every screen of the app against its reference pictures in tests/fixtures/screens, light and
// dark, at scale 1. The screens are drawn by the headless host from a fixed world: the fonts of
// the project's fonts.conf, UTC, the virtual clock, simulated glasses of a fixed address, and a
// stand-in machine, free space and network address. scripts/update-screens draws the references
// again (TAVRO_UPDATE_SCREENS=1); this run's pictures, and a -diff.png beside each one that
// differs, go to screens/ in the build folder.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Assistant/Models/ModelDownloadService.h"
#include "Assistant/Models/ModelsModel.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Strings/S.h"
#include "Platform/System/DeviceFacts.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "ScreenReference.h"
#include "UI/Diagnostics/TavroNet.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/TourView.h"
#include "UI/Settings/AIModelsCard.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Shell/RootView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

const fs::path REFERENCES = TAVRO_SCREENS_REFERENCES;
const fs::path OUT = TAVRO_SCREENS_OUT;
constexpr std::int64_t MIB = 1 << 20;

bool updating() {
  const char* v = std::getenv("TAVRO_UPDATE_SCREENS");
  return v && std::string(v) == "1";
}

// The fonts and the time zone, set before anything asks fontconfig or the C library.
class FixedWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("FONTCONFIG_FILE", (REFERENCES / "fonts.conf").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (OUT.parent_path() / "cache").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
[[maybe_unused]] ::testing::Environment* const world = ::testing::AddGlobalTestEnvironment(new FixedWorld);

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of `a` that `b` lacks, each with a mark.
std::string linesMissing(const std::string& a, const std::string& b, const char* mark) {
  std::istringstream in(a);
  std::string line, out;
  while (std::getline(in, line)) {
    if (b.find(line + "\n") == std::string::npos) out += std::string(mark) + line + "\n";
  }
  return out;
}

class ReferenceScreens : public test::ScreenFixture {
 protected:
  void SetUp() override {
    test::ScreenFixture::SetUp();
    checkFonts();
    if (IsSkipped()) return;
    // The phone: a stand-in machine, Wi-Fi address and volume.
    const fs::path machine = home.path() / "machine";
    fs::create_directories(machine / "etc");
    std::ofstream(machine / "etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                                 "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                                 "VERSION=\"12 (bookworm)\"\nID=debian\n";
    DeviceFacts::setMachineForTesting(DeviceFacts::Machine{"x86_64", "6.1.0-21-amd64", machine});
    TavroNet::setLookupForTesting([] { return std::optional<std::string>("192.168.1.23"); });
    PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{
        [](const fs::path&) { return std::optional<std::int64_t>(48 * (std::int64_t(1) << 30)); },
        [](const fs::path&) { return std::optional<std::int64_t>(48 * (std::int64_t(1) << 30)); }};
    // The models the catalogue knows: a manifest of the test's own, nothing installed.
    PhoneModels::manifestOverride = home.path() / "ai_manifest.json";
    nlohmann::json files = nlohmann::json::array();
    for (const Model& m : models()) {
      nlohmann::json e = {{"asset", m.dest}, {"dest", m.dest}, {"size", m.size}, {"required", m.group.empty()}};
      if (!m.group.empty()) e["group"] = m.group;
      files.push_back(e);
    }
    std::ofstream(*PhoneModels::manifestOverride) << nlohmann::json{{"files", files}}.dump();
    ModelDownloadService::resetForTesting();
    // The diagnostic scan on the same radio as the session.
    CentralManager::setDefaultFactory(SimCentralManager::factory([r = radio] { return r->connect(); }));
    CentralManager::forgetAuthorization();
    UserDefaults::standard().set(TourView::HIDE_KEY, true);
  }
  void TearDown() override {
    host.reset();
    DispatchQueue::runMainUntil([] { return !ModelDownloadService::busy(); }, milliseconds(20000));
    DispatchQueue::settleAll();
    ModelDownloadService::resetForTesting();
    CentralManager::setDefaultFactory({});
    CentralManager::forgetAuthorization();
    PhoneModels::manifestOverride.reset();
    PhoneModels::spaceQueriesForTesting.reset();
    TavroNet::setLookupForTesting(nullptr);
    DeviceFacts::setMachineForTesting(std::nullopt);
    test::ScreenFixture::TearDown();
  }

  // The references hold for the fonts they were drawn with; other fonts draw other pixels.
  void checkFonts() {
    static const std::string now = test::fontsInUse();
    const fs::path recorded = REFERENCES / "FONTS";
    if (updating()) {
      ASSERT_TRUE(writeFileAtomically(recorded, Bytes(now.begin(), now.end())));
      return;
    }
    ASSERT_TRUE(fs::exists(recorded)) << recorded << " is missing: scripts/update-screens writes it";
    const std::string then = readText(recorded);
    if (then != now) {
      GTEST_SKIP() << "the fonts differ from those the reference pictures were drawn with (" << recorded << "):\n"
                   << linesMissing(then, now, "- ") << linesMissing(now, then, "+ ");
    }
  }

  struct Model {
    std::string dest;
    std::int64_t size;
    std::string group;
  };
  static std::vector<Model> models() {
    return {{"vad.onnx", 2 * MIB, ""},
            {"asr/moonshine-base/encoder.onnx", 80 * MIB, ""},
            {"asr/whisper-de/encoder.onnx", 150 * MIB, "asr-de"},
            {"mt/en-de/model.onnx", 300 * MIB, "mt-en-de"},
            {"diarize/speaker.onnx", 40 * MIB, "diarize"},
            {"qwen3-4b-q4.gguf", 2500 * MIB, "llm"}};
  }
  // Every model on the phone (files of the right size that take no room).
  static void installModels() {
    for (const Model& m : models()) {
      const fs::path at = PhoneModels::dir() / m.dest;
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary).put('x');
      fs::resize_file(at, static_cast<std::uintmax_t>(m.size));
    }
  }

  // The simulated glasses, always at one address: their identity shows on several screens.
  static GlassesSimOptions fixedGlasses() {
    GlassesSimOptions options;
    options.address = *parseAddress("C0:11:22:33:44:55");
    return options;
  }
  // Those glasses pinned, linked up and letting the phone in.
  void glassesUp() { upAndLetIn({}, true, fixedGlasses()); }
  // The app's root with `opened` pushed, as `--open` starts it.
  void showApp(std::vector<Route> opened = {}, Size size = PHONE_SIZE) { show(RootView(std::move(opened)), size); }
  void until(const std::function<bool()>& done) {
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] {
          host->update();
          return done();
        },
        milliseconds(20000)));
  }
  bool modelsShown() { return !host->findAll(Query::containing(ModelsModel::mb(2500 * MIB))).empty(); }

  // The screen as it stands now, in both appearances, against its references.
  void check(const std::string& name) {
    fs::create_directories(OUT);
    for (auto [appearance, suffix] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
      const std::string file = name + "-" + suffix;
      SCOPED_TRACE(file);
      RenderedImage image = host->render(appearance, 1);
      const fs::path mine = OUT / (file + ".png"), diff = OUT / (file + "-diff.png"),
                     reference = REFERENCES / (file + ".png");
      ASSERT_TRUE(image.writePng(mine));
      fs::remove(diff);
      const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> ref(
          cairo_image_surface_create_from_png(reference.c_str()), &cairo_surface_destroy);
      const bool readable = cairo_surface_status(ref.get()) == CAIRO_STATUS_SUCCESS;
      if (updating()) {
        // Drawn again only when some pixel changed, so an unchanged picture keeps its bytes.
        const auto exact = readable ? test::PictureComparison::of(image.surface(), ref.get(), std::nullopt, 0)
                                    : test::PictureComparison{};
        if (!readable || !exact.sameSize() || exact.differing > 0) {
          ASSERT_TRUE(image.writePng(reference));
          std::ofstream(OUT / "updated.list", std::ios::app) << reference.string() + "\n" << std::flush;
        }
        continue;
      }
      if (!fs::exists(reference)) {
        ADD_FAILURE() << "no reference picture " << reference << ": scripts/update-screens draws it";
      } else if (!readable) {
        ADD_FAILURE() << reference << " is no PNG";
      } else if (auto c = test::PictureComparison::of(image.surface(), ref.get()); !c.matches()) {
        test::PictureComparison::of(image.surface(), ref.get(), diff);
        ADD_FAILURE() << file << " differs from its reference: " << c.describe() << "\n  this run: " << mine
                      << "\n  the differences: " << diff << "\n  the reference: " << reference;
      }
    }
  }
};

TEST_F(ReferenceScreens, TheGateAndThePairSheet) {
  addGlasses({}, fixedGlasses());
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  showApp();
  ASSERT_TRUE(shows(S::t("gate_title_pair")));
  check("gate");
  tapText(S::t("gate_pair_button"));
  run(milliseconds(600));
  ASSERT_TRUE(shows("Ulvo"));
  check("pair-sheet");
}

TEST_F(ReferenceScreens, TheTourPages) {
  makeCompanion();
  UserDefaults::standard().set(TourView::HIDE_KEY, false);
  showApp();
  for (int page = 0; page < int(TourView::pages().size()); ++page) {
    test::viewIn<TourView>(host->root())->go(page);
    host->update();
    check("tour-" + std::to_string(page));
  }
}

TEST_F(ReferenceScreens, HomeConnectedAndWithTheLinkDown) {
  glassesUp();
  showApp({}, {390, 1450});
  run(milliseconds(300));
  ASSERT_TRUE(shows("82%"));
  check("home-connected");
  // Within the grace before the gate comes back.
  sim->setOnAir(false);
  run(seconds(2));
  ASSERT_FALSE(companion->isUp());
  ASSERT_TRUE(test::viewIn<HomeView>(host->root()));
  check("home-link-down");
}

TEST_F(ReferenceScreens, TwoPanesAt1024Points) {
  glassesUp();
  showApp({}, {1024, 768});
  run(milliseconds(300));
  check("two-pane-1024");
}

TEST_F(ReferenceScreens, TheTouchpadWithTheMirrorLive) {
  glassesUp();
  showApp({Route::touchpad});
  ASSERT_TRUE(glasses->focus("Meet at the station at 6", 1 | 0x4000, 4));
  run(milliseconds(300));
  check("touchpad-mirror");
}

TEST_F(ReferenceScreens, Settings) {
  glassesUp();
  showApp({Route::settings}, {390, 1500});
  until([&] { return modelsShown(); });
  check("settings");
}

TEST_F(ReferenceScreens, TheModelsCardWithoutAndWithModels) {
  const std::int64_t files = std::int64_t(models().size());
  for (const char* state : {"none", "all"}) {
    const bool all = std::string(state) == "all";
    if (all) installModels();
    host.emplace(ScrollView(VStack({AIModelsCard()}).padding(16)).background(Theme::bg()), Size{390, 640});
    host->settleAnimations();
    host->update();
    const std::string summary = all ? S::t("models_ready", files) : S::t("models_missing", files, files);
    until([&] { return shows(summary); });
    DispatchQueue::settleAll();
    host->update();
    check(std::string("models-card-") + state);
  }
}

TEST_F(ReferenceScreens, TheGlassesSettings) {
  glassesUp();
  showApp({Route::glassesSettings});
  run(milliseconds(300));
  ASSERT_TRUE(shows("Display"));
  check("glasses-settings");
}

TEST_F(ReferenceScreens, DiagnosticsLogsAndFindTheGlasses) {
  glassesUp();
  companion->camera("photo");
  run(seconds(3));
  showApp({Route::diagnostics});
  run(seconds(2));
  check("diagnostics");
  showApp({Route::logs});
  run(seconds(1));
  check("logs");
  showApp({Route::findGlasses});
  run(seconds(10));
  check("find-glasses");
}

}  // namespace
}  // namespace tavro
