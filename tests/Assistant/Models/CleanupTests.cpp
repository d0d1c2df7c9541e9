/*
 * Tests two ways of removing model files from a temporary models folder: the clean-up, which
 * compares the folder with the manifest, and deleteGroup, which drops the entries of one group.
 * Each test writes a manifest first, then puts files of known sizes under root, makes the call,
 * and checks what is left on disk, the freed bytes and the log lines. Order matters, since both
 * calls take their decisions from the manifest and files present at that moment. Tests on
 * CleanupTest record the purge hook's calls, while the last test leaves the hook as the plain
 * fixture has it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Assistant/Models/ModelSession.h"
#include "ModelsFixture.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Everything under the folder (links not followed), relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Passing ec makes a missing root yield the end iterator, so the result is an empty list rather
  // than an exception. Links are still listed by their own name, so a link left behind shows up in
  // a comparison.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Swaps the purge hook for a recorder, so these tests see when and with which folder it is called,
// and nothing is purged through it. The lambda holds this, so it is valid only while the test
// object lives.
struct CleanupTest : ModelsFixture {
  std::vector<fs::path> purged;
  CleanupTest() {
    PhoneModels::purgeReplaced = [this](const fs::path& r) { purged.push_back(r); };
  }
};

TEST_F(CleanupTest, EverythingTheManifestDoesNotListGoes) {
  writeManifest({{"files",
                  {entry("keep.onnx", 1), entry("mt/en-de/model.onnx", 1), entry("./dotted.onnx", 1),
                   entry("a//double.onnx", 1)}}});
  put("keep.onnx", 1);
  put("mt/en-de/model.onnx", 1);
  put("mt/en-de/old.onnx", 1000000);
  put("old/model.onnx", 1000000);
  put("old/deeper/stale.bin", 1);
  put("base_url.txt", 20);
  put("MT_THREADS", 2);
  // Part files stay wherever they lie, though no manifest entry names this one.
  put("anywhere/half.gguf.part", 5);
  put("moonshine/en/encoder_model.onnx", 1);
  put("moonshine/xx/whatever", 1);
  put("sherpa/moonshine/inner.bin", 1);  // only the top-level "moonshine" is spared
  put("dotted.onnx", 1);                 // "./dotted.onnx" is not its relative path
  put("a/double.onnx", 1);
  // Folders without files go too, nested ones included; "old", "sherpa" and "a" likewise vanish
  // once their contents are gone.
  fs::create_directories(root / "empty/inside");
  writeText(home.path() / "outside" / "precious", "7");
  // Neither link is in the manifest, yet both stay, and the file behind them must survive.
  fs::create_directory_symlink(home.path() / "outside", root / "linked");
  fs::create_symlink(home.path() / "outside" / "precious", root / "file-link");

  PhoneModels::gc();
  EXPECT_EQ(tree(root),
            (std::vector<std::string>{"anywhere", "anywhere/half.gguf.part", "file-link", "keep.onnx", "linked",
                                      "moonshine", "moonshine/en", "moonshine/en/encoder_model.onnx", "moonshine/xx",
                                      "moonshine/xx/whatever", "mt", "mt/en-de", "mt/en-de/model.onnx"}));
  EXPECT_TRUE(fs::exists(home.path() / "outside" / "precious"));
  // One call, with the models folder itself.
  EXPECT_EQ(purged, std::vector<fs::path>{root});
  auto log = logLinesOf("PhoneModels");
  EXPECT_TRUE(std::find(log.begin(), log.end(), "I cleanup: old/model.onnx") != log.end());
  EXPECT_TRUE(std::find(log.begin(), log.end(), "I cleanup: base_url.txt") != log.end());
  EXPECT_TRUE(std::find(log.begin(), log.end(), "I cleanup: a/double.onnx") != log.end());
  // 2,000,036 bytes: shown in millions.
  EXPECT_EQ(log.back(), "I cleanup: removed 2 MB of models this build no longer uses");
}

TEST_F(CleanupTest, NoCompleteManifestNoCleanUp) {
  put("old/model.onnx", 10);
  // Each case must leave the folder alone. In the last one the first entry is well formed, but the
  // second lacks its asset: acting on the half that reads would delete files the unreadable half
  // may have listed.
  const struct {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {{"no manifest", std::nullopt},
               {"not JSON", "{"},
               {"no entries", R"({"files":[]})"},
               {"a malformed entry", R"({"files":[{"asset":"a","dest":"a"},{"dest":"b"}]})"}};
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the manifest of the previous case; ec absorbs the first pass, when there may be none
    // to remove.
    fs::remove(*PhoneModels::manifestOverride, ec);
    if (c.text) writeManifestText(*c.text);
    PhoneModels::gc();
    EXPECT_TRUE(fs::exists(root / "old/model.onnx")) << c.name;
  }
  // Checked after all four cases: without a usable manifest the purge hook is not reached either.
  EXPECT_TRUE(purged.empty());
}

TEST_F(CleanupTest, NothingToRemoveLogsNoTotal) {
  writeManifest({{"files", {entry("keep.onnx", 1)}}});
  put("keep.onnx", 1);
  PhoneModels::gc();
  EXPECT_TRUE(logLinesOf("PhoneModels").empty());
  // The hook runs even when the clean-up itself found nothing to remove.
  EXPECT_EQ(purged.size(), 1u);
}

TEST_F(CleanupTest, DeletingAGroupRemovesItsFilesPartFilesAndResumeData) {
  writeManifest({{"files",
                  {entry("core1.onnx", 1), entry("core2.onnx", 1), entry("literal.onnx", 1, "core"),
                   entry("mt/en-de/a.onnx", 1, "mt-en-de"), entry("mt/en-de/b.onnx", 1, "mt-en-de"),
                   entry("shared.onnx", 1, "mt-en-de"), entry("shared.onnx", 1, "other")}}});
  put("core1.onnx", 1000000);
  put("core2.onnx.part", 1000000);
  put("literal.onnx", 3);
  // Sized for the log's rounding: 1048575 + 1 + 4 = 1048580 bytes, just over 1048576, so "1 MB";
  // this file alone would round down to 0.
  put("mt/en-de/a.onnx", 1048575);
  put("mt/en-de/b.onnx.part", 1);
  put("shared.onnx", 4);
  // Resume data is found by the job's key, so the checks below rebuild the job with the same
  // fields.
  ModelSession::saveResume(ModelSession::Job{"mt/en-de/b.onnx", "b", 0, 0}.key(), toBytes("r"));
  ModelSession::saveResume(ModelSession::Job{"core2.onnx", "c", 0, 0}.key(), toBytes("r"));

  EXPECT_EQ(PhoneModels::deleteGroup("mt-en-de"), 1048575 + 1 + 4);
  EXPECT_FALSE(fs::exists(root / "mt/en-de/a.onnx"));
  EXPECT_FALSE(fs::exists(root / "mt/en-de/b.onnx.part"));
  EXPECT_FALSE(fs::exists(root / "shared.onnx"));  // another group's entry too: they share the dest
  EXPECT_FALSE(ModelSession::loadResume(ModelSession::Job{"mt/en-de/b.onnx", "b", 0, 0}.key()).has_value());
  EXPECT_EQ(logLinesOf("PhoneModels").back(), "I deleted mt-en-de (1 MB)");

  EXPECT_EQ(PhoneModels::deleteGroup("core"), 2000000);  // the entries without a group
  EXPECT_TRUE(fs::exists(root / "literal.onnx"));        // not the group literally named "core"
  EXPECT_FALSE(ModelSession::loadResume(ModelSession::Job{"core2.onnx", "c", 0, 0}.key()).has_value());
  // 2000000 / 1048576 is about 1.9 and is cut to 1: this log counts in units of 1048576, unlike
  // the clean-up's total in millions.
  EXPECT_EQ(logLinesOf("PhoneModels").back(), "I deleted core (1 MB)");

  // An unknown group is no error: nothing is freed, and the line is logged all the same.
  EXPECT_EQ(PhoneModels::deleteGroup("nobody"), 0);
  EXPECT_EQ(logLinesOf("PhoneModels").back(), "I deleted nobody (0 MB)");
}

// A link at a destination (or at its part file) goes itself, whatever it points at; its target,
// here outside the models folder, stays whole, and none of its bytes count as freed.
TEST_F(CleanupTest, DeletingAGroupRemovesLinksNotWhatTheyPointAt) {
  const fs::path outside = home.path() / "outside";
  writeText(outside / "precious.onnx", std::string(1000, 'p'));
  writeText(outside / "folder" / "inner.onnx", "kept");
  writeManifest({{"files",
                  {entry("real.onnx", 7, "g"), entry("file-link.onnx", 1000, "g"), entry("dir-link.onnx", 1, "g"),
                   entry("dangling.onnx", 1, "g"), entry("partly.onnx", 1000, "g")}}});
  put("real.onnx", 7);
  fs::create_symlink(outside / "precious.onnx", root / "file-link.onnx");
  fs::create_directory_symlink(outside / "folder", root / "dir-link.onnx");
  // A check that follows links reports a dangling one as absent, so it goes only if the link
  // itself is examined.
  fs::create_symlink(outside / "missing.onnx", root / "dangling.onnx");
  fs::create_symlink(outside / "precious.onnx", root / "partly.onnx.part");

  // Only real.onnx counts; following file-link.onnx and the linked part file would add 1000 bytes
  // each.
  EXPECT_EQ(PhoneModels::deleteGroup("g"), 7);
  EXPECT_EQ(tree(root), std::vector<std::string>{});
  EXPECT_EQ(tree(outside), (std::vector<std::string>{"folder", "folder/inner.onnx", "precious.onnx"}));
  EXPECT_EQ(fs::file_size(outside / "precious.onnx"), 1000u);
  EXPECT_EQ(fs::file_size(outside / "folder" / "inner.onnx"), 4u);
  EXPECT_EQ(logLinesOf("PhoneModels").back(), "I deleted g (0 MB)");
}

// Without a recorder in the hook, the clean-up hands the folder to the sherpa-format provider,
// which removes the streaming recogniser its packs replace even when the manifest lists it.
TEST_F(ModelsFixture, CleanUpLetsTheSherpaProviderPurgeWhatItsPacksReplace) {
  writeManifest({{"files", {entry("keep.onnx", 1), entry("moonshine-stream/encoder.onnx", 1000000)}}});
  put("keep.onnx", 1);
  put("moonshine-stream/encoder.onnx", 1000000);
  PhoneModels::gc();
  EXPECT_TRUE(fs::exists(root / "keep.onnx"));
  EXPECT_FALSE(fs::exists(root / "moonshine-stream"));
  // Exactly one line, and in millions: 1000000 bytes read as 1 MB here, where units of 1048576
  // rounded down would give 0.
  EXPECT_EQ(countInLog("I SherpaAsr: removed replaced speech models: 1 MB freed"), 1);
}
