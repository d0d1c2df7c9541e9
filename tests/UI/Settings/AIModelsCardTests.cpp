#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Assistant/Models/ModelDownloadService.h"
#include "ModelsFixture.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Strings/S.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "ServiceProbe.h"
#include "TestClock.h"
#include "UI/Settings/AIModelsCard.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {
namespace {

using namespace ui;
using namespace test;
using Snapshot = ModelDownloadService::Snapshot;
namespace fs = std::filesystem;

constexpr auto WAIT = std::chrono::milliseconds(20000);
constexpr std::int64_t MIB = 1 << 20;

struct AIModelsCardTest : ModelsFixture {
  std::unique_ptr<HeadlessHost> host;

  AIModelsCardTest() {
    ModelDownloadService::resetForTesting();
    DispatchQueue::drainMain();
  }
  ~AIModelsCardTest() override {
    host.reset();
    DispatchQueue::runMainUntil([] { return !ModelDownloadService::busy(); }, WAIT);
    ModelDownloadServiceProbe::set(Snapshot{}, true);
    DispatchQueue::settleAll();
    ModelDownloadService::resetForTesting();
  }

  // The card in a scrolling column, as the settings screen holds it.
  void show() {
    host = std::make_unique<HeadlessHost>(ScrollView(VStack({AIModelsCard()}).padding(Edges::horizontal, 16)));
    host->settleAnimations();
    host->update();
  }
  // Lets the card's rescan (and what else waits for the main queue) finish.
  void until(const std::function<bool()>& done) {
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] {
          host->update();
          return done();
        },
        WAIT));
  }
  void settle() {
    DispatchQueue::settleAll();
    host->update();
  }
  bool shows(const std::string& text) { return host->find(Query::byText(text)).has_value(); }
  NodeRef text(const std::string& t) { return host->get(Query::byText(t)); }
  std::string header(std::int64_t total) {
    return SectionHeader::upper(S::t("ondevice_ai") + "  ·  " + ModelsModel::mb(total));
  }
  // Free space the volume reports.
  static void freeSpace(std::optional<std::int64_t> bytes) {
    PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{[bytes](const fs::path&) { return bytes; },
                                                                    [bytes](const fs::path&) { return bytes; }};
  }
  // A manifest of three groups: the core installed, a language model missing, speaker labels
  // with a part file.
  void threeGroups() {
    writeManifest({{"files",
                    {entry("c1.onnx", 10), entry("c2.onnx", 20), entry("llm.gguf", 300 * MIB, "llm", false),
                     entry("d.onnx", 40 * MIB, "diarize", false)}}});
    put("c1.onnx", 10);
    put("c2.onnx", 20);
    put("d.onnx.part", 7);
    freeSpace(5 * (std::int64_t(1) << 30));
  }
  std::vector<NodeRef> downloadButtons() {
    std::vector<NodeRef> out;
    for (const NodeRef& b : host->findAll(Query::byRole(Role::button))) {
      if (b.find(Query::byText(S::t("download")))) out.push_back(b);
    }
    return out;
  }
};

TEST_F(AIModelsCardTest, BeforeTheFirstRescanItLooksReadyAndEmpty) {
  threeGroups();
  show();
  EXPECT_TRUE(shows(header(0)));
  EXPECT_TRUE(shows(S::t("models_ready", 0)));
  EXPECT_FALSE(host->find(Query::containing(S::t("download_everything"))));
  EXPECT_TRUE(shows(S::t("free_on_phone", "—")));
  until([&] { return shows(S::t("models_missing", 2, 4)); });
}

TEST_F(AIModelsCardTest, ShowsEachGroupWithItsSizeAndState) {
  threeGroups();
  show();
  until([&] { return shows(S::t("models_missing", 2, 4)); });
  EXPECT_TRUE(shows(header(340 * MIB + 30)));
  EXPECT_TRUE(shows(S::t("download_everything") + "  ·  " + ModelsModel::mb(340 * MIB)));
  EXPECT_TRUE(shows(S::t("free_on_phone", "5.0 GB")));
  // The installed group in the success colour with its mark; the others with their sizes and a
  // download button each.
  EXPECT_EQ(text(S::t("installed")).foreground(), Theme::good());
  EXPECT_EQ(text(S::t("grp_core")).foreground(), Theme::ink());
  EXPECT_EQ(text(ModelsModel::mb(300 * MIB)).foreground(), Theme::muted());
  EXPECT_EQ(text(S::t("grp_diarize")).foreground(), Theme::dim());
  EXPECT_EQ(host->findAll(Query::bySymbol("checkmark.circle.fill")).size(), 1u);
  EXPECT_EQ(downloadButtons().size(), 2u);
  EXPECT_EQ(host->findAll(Query::byRole(Role::divider)).size(), 2u);  // between rows only
}

TEST_F(AIModelsCardTest, EverythingInstalledHidesTheDownloadButtonsAndALargeTotalReadsInGigabytes) {
  writeManifest({{"files", {entry("big.gguf", 3 * (std::int64_t(1) << 29), "llm", false)}}});
  std::filesystem::resize_file(put("big.gguf", 1), 3 * (std::int64_t(1) << 29));
  freeSpace(std::nullopt);
  show();
  until([&] { return shows(header(3 * (std::int64_t(1) << 29))); });
  EXPECT_EQ(header(3 * (std::int64_t(1) << 29)), SectionHeader::upper(S::t("ondevice_ai")) + "  ·  1.5 GB");
  EXPECT_TRUE(shows(S::t("models_ready", 1)));
  EXPECT_FALSE(host->find(Query::containing(S::t("download_everything"))));
  EXPECT_TRUE(downloadButtons().empty());
  EXPECT_TRUE(host->findAll(Query::byRole(Role::divider)).empty());  // a lone row has none
  EXPECT_TRUE(shows(S::t("free_on_phone", "—")));
}

TEST_F(AIModelsCardTest, TheStatusBlockFollowsTheDownload) {
  threeGroups();
  show();
  until([&] { return shows(S::t("models_missing", 2, 4)); });
  struct Case {
    const char* name;
    Snapshot snap;
    std::vector<std::string> shown;
    bool bar;  // the platform's progress bar (not the sweeping one)
  };
  const std::vector<Case> cases = {
      {"size not known yet", {true, "Speaker labels", "", 0, 0, "", true}, {"Speaker labels", S::t("starting")}, false},
      {"a quarter",
       {true, "L", "diarize/models/speaker-embedding.onnx", 52428800, 209715200, "", true},
       {"speaker-embedding.onnx", "25%", S::t("mb_of_mb", 50, 200)},
       true},
      {"a third of three bytes", {true, "L", "x.bin", 1, 3, "", true}, {"x.bin", "33%", S::t("mb_of_mb", 0, 0)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelDownloadServiceProbe::set(c.snap, true);
    settle();
    for (const std::string& t : c.shown) EXPECT_TRUE(shows(t)) << t;
    EXPECT_TRUE(shows(S::t("pause")));
    EXPECT_EQ(host->find(Query::byRole(Role::progress)).has_value(), c.bar);
    if (!c.bar) {
      EXPECT_FALSE(host->find(Query::containing(" MB of ")));  // no amounts without a size
    }
    // While it runs nothing else can be started.
    for (const NodeRef& b : downloadButtons()) EXPECT_FALSE(b.isEnabled());
    EXPECT_FALSE(host->get(Query::containing(S::t("download_everything"))).isEnabled());
  }

  // Pausing goes to the download service, which keeps the part file for the next attempt.
  ASSERT_TRUE(host->tap(Query::byText(S::t("pause"))));
  EXPECT_TRUE(PhoneModels::cancelled());
  const std::vector<std::string> lines = logLinesOf(ModelDownloadService::TAG);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("cancelled by the wearer"), std::string::npos);

  // How a run ended: in the success colour when it worked, else quietly.
  ModelDownloadServiceProbe::set({false, "L", "", 0, 0, "Speaker labels paused", false}, true);
  settle();
  EXPECT_EQ(text("Speaker labels paused").foreground(), Theme::dim());
  EXPECT_FALSE(shows(S::t("pause")));
  for (const NodeRef& b : downloadButtons()) EXPECT_TRUE(b.isEnabled());
  ModelDownloadServiceProbe::set({false, "L", "", 0, 0, "Speaker labels installed", true}, true);
  settle();
  EXPECT_EQ(text("Speaker labels installed").foreground(), Theme::good());
}

TEST_F(AIModelsCardTest, TheButtonsQueueTheirDownloads) {
  threeGroups();
  show();
  until([&] { return shows(S::t("models_missing", 2, 4)); });
  // The language model's row (the first of the two buttons).
  ASSERT_TRUE(host->tap(downloadButtons().at(0)));
  EXPECT_EQ(ModelDownloadService::loadQueue(),
            (std::vector<ModelDownloadService::Job>{{std::string("llm"), ModelsModel::groupName("llm"), false}}));
  until([] { return !ModelDownloadService::busy(); });
  ModelDownloadService::resetForTesting();
  settle();
  ASSERT_TRUE(host->tap(Query::containing(S::t("download_everything"))));
  EXPECT_EQ(ModelDownloadService::loadQueue(),
            (std::vector<ModelDownloadService::Job>{{std::nullopt, S::t("ai_models"), true}}));
}

TEST_F(AIModelsCardTest, HoldingAGroupOnThePhoneOffersToDeleteItAfterAsking) {
  ScopedVirtualClock clock;  // the long presses are timed
  threeGroups();
  show();
  until([&] { return shows(S::t("models_missing", 2, 4)); });
  // Nothing of the language model is on the phone: no menu.
  ASSERT_TRUE(host->longPress(Query::byText(S::t("grp_llm") + " · Qwen3 4B")));
  EXPECT_FALSE(host->hasPresentation());

  // Speaker labels have a part file: the menu offers to delete, the dialog asks with the whole
  // group's size, and a dismissal deletes nothing.
  ASSERT_TRUE(host->longPress(Query::byText(S::t("grp_diarize"))));
  ASSERT_TRUE(host->hasPresentation());
  EXPECT_TRUE(host->find(Query::bySymbol("trash")));
  ASSERT_TRUE(host->tap(Query::byText(S::t("delete"))));
  const std::string confirm = S::t("delete") + "  ·  " + ModelsModel::mb(40 * MIB);
  EXPECT_TRUE(shows(confirm));
  EXPECT_TRUE(shows(S::t("cancel")));
  ASSERT_TRUE(host->dismissPresentation());
  settle();
  EXPECT_FALSE(host->hasPresentation());
  EXPECT_TRUE(fs::exists(root / "d.onnx.part"));

  // The installed core, confirmed: its files go and the rescan shows it missing.
  ASSERT_TRUE(host->longPress(Query::byText(S::t("grp_core"))));
  ASSERT_TRUE(host->tap(Query::byText(S::t("delete"))));
  EXPECT_TRUE(shows(S::t("grp_core")));  // the dialog's title
  ASSERT_TRUE(host->tap(Query::byText(S::t("delete") + "  ·  " + ModelsModel::mb(30))));
  until([&] { return shows(S::t("models_missing", 4, 4)); });
  EXPECT_FALSE(fs::exists(root / "c1.onnx"));
  EXPECT_FALSE(fs::exists(root / "c2.onnx"));
  EXPECT_TRUE(fs::exists(root / "d.onnx.part"));
  EXPECT_FALSE(host->hasPresentation());
  host.reset();
}

// The card in its states, drawn in both appearances into the build folder for people to look at;
// each picture is checked where it shows the card's panel.
TEST_F(AIModelsCardTest, DrawsItsStatesInLightAndDark) {
  ScopedVirtualClock clock;
  threeGroups();
  show();
  until([&] { return shows(S::t("models_missing", 2, 4)); });
  host->setSize({390, 560});
  const struct {
    const char* name;
    Snapshot snap;
  } states[] = {
      {"idle", {}},
      {"starting", {true, "Speaker labels", "", 0, 0, "", true}},
      {"running",
       {true, "L", "diarize/models/speaker-embedding-large-model-quantized.onnx", 52428800, 209715200, "", true}},
      {"paused", {false, "L", "", 0, 0, "Speaker labels paused", false}},
      {"installed", {false, "L", "", 0, 0, "Speaker labels installed", true}},
  };
  for (const auto& state : states) {
    ModelDownloadServiceProbe::set(state.snap, true);
    settle();
    host->advance(std::chrono::milliseconds(400));  // half a sweep of the bar
    const Rect panel = host->get(Query::byText(S::t("models_note"))).frame();
    for (Appearance a : {Appearance::light, Appearance::dark}) {
      RenderedImage image = host->render(a, 2);
      const std::string file =
          std::string("models-card-") + state.name + (a == Appearance::light ? "-light.png" : "-dark.png");
      EXPECT_TRUE(image.writePng(fs::path(TAVRO_MODELS_PNG_DIR) / file));
      EXPECT_EQ(image.pixel({panel.x - 6, panel.center().y}), Theme::card().resolve(a)) << file;
    }
  }
  // The question before a deletion.
  ModelDownloadServiceProbe::set(Snapshot{}, true);
  settle();
  ASSERT_TRUE(host->longPress(Query::byText(S::t("grp_diarize"))));
  ASSERT_TRUE(host->tap(Query::byText(S::t("delete"))));
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    EXPECT_TRUE(host->render(a, 2).writePng(fs::path(TAVRO_MODELS_PNG_DIR) / (a == Appearance::light
                                                                                  ? "models-card-delete-light.png"
                                                                                  : "models-card-delete-dark.png")));
  }
  host.reset();
}

}  // namespace
}  // namespace tavro
