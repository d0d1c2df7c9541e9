/*
 * Checks how PhoneModels finds its models folder, reads the manifest, picks the base address and
 * decides what is installed. The fixture tests write a manifest and files into a temporary tree,
 * call the static functions, then compare the returned values and often the log lines. The
 * overrides for the root, the manifest and the space queries are static state, so what one step
 * sets is still seen by the next until it is replaced or reset. Loops that compare the log clear
 * it at the start of each case, because otherwise lines from an earlier case would be counted
 * again.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <thread>

#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Models/PhoneModels.h"
#include "ModelsFixture.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Item = PhoneModels::Item;

TEST(PhoneModelsTest, TheModelsFolderIsAiInApplicationSupport) {
  test::ScopedAppHome home;
  fs::path expected = AppPaths::applicationSupport() / "ai";
  fs::path first, second;
  // Both threads may make the first call at the same moment, so creating the folder has to cope
  // with the other thread having just made it. The results are plain variables and are read only
  // after both joins.
  std::thread a([&] { first = PhoneModels::dir(); });
  std::thread b([&] { second = PhoneModels::dir(); });
  a.join();
  b.join();
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(PhoneModels::dir(), expected);
  char value[16] = {};
  // getxattr returns the value's length and adds no terminator, so the string is built from n
  // bytes. On failure only ENOTSUP passes: a file system that supports attributes but lacks this
  // one fails the test.
  ssize_t n = ::getxattr(expected.c_str(), "user.xdg.robots.backup", value, sizeof value);
  if (n >= 0) {
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "false");
  } else {
    EXPECT_EQ(errno, ENOTSUP);  // a file system without user attributes
  }
}

TEST(PhoneModelsTest, AnOverrideIsCreatedAndReturnedAsIs) {
  test::ScopedAppHome home;
  // Neither "deep" nor "models" exists yet, so dir() has to create the parent folder too.
  PhoneModels::rootOverride = home.path() / "deep" / "models";
  EXPECT_EQ(PhoneModels::dir(), home.path() / "deep" / "models");
  EXPECT_TRUE(fs::is_directory(home.path() / "deep" / "models"));
  // The override is static and would outlive this test, which has no fixture to clear it.
  PhoneModels::rootOverride.reset();
}

using ManifestTest = ModelsFixture;

// The first entry gives only the two mandatory fields and shows the defaults: size 0 and required
// true. The second gives its size as a string, keeps the digest's letter case and carries an
// unknown key, which is ignored without a log line. Its part "b.1" gets size 0 and no digest.
TEST_F(ManifestTest, EntriesTakeTheirDefaultsAndEveryField) {
  writeManifest({{"files",
                  {{{"asset", "a.bin"}, {"dest", "a/a.onnx"}},
                   {{"asset", "b.bin"},
                    {"dest", "b.onnx"},
                    {"group", "llm"},
                    {"sha256", "AB12"},
                    {"size", "1048576"},
                    {"required", false},
                    {"extra", 1},
                    {"parts", {{{"asset", "b.0"}, {"size", 10}, {"sha256", "c"}}, {{"asset", "b.1"}}}}}}}});
  auto items = PhoneModels::manifest();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (Item{"a.bin", "a/a.onnx", "", "", 0, true, {}}));
  EXPECT_EQ(items[1], (Item{"b.bin", "b.onnx", "llm", "AB12", 1048576, false, {{"b.0", 10, "c"}, {"b.1", 0, ""}}}));
  EXPECT_TRUE(logLinesOf("PhoneModels").empty());
}

TEST_F(ManifestTest, SizesAndRequiredFlagsReadAsTheTablesSay) {
  // Numbers are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. A string must be a whole
  // integer, so "12.9" gives 0 instead of 12. Values outside the signed 64-bit range become 0
  // rather than wrapping or clamping: the string one above INT64_MAX reads as 0, while INT64_MIN
  // itself is kept.
  const struct {
    Json size;
    std::int64_t expected;
  } sizes[] = {
      {12.9, 12},
      {-12.9, -12},
      {"12.9", 0},
      {"1048576", 1048576},
      {"-5", -5},
      {"+7", 7},
      {"", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {18446744073709551615ull, 0},
      {1e300, 0},
      {true, 1},
      {nullptr, 0},
      {Json::array(), 0},
  };
  for (const auto& c : sizes) {
    writeManifest({{"files", {{{"asset", "a"}, {"dest", "a"}, {"size", c.size}}}}});
    auto items = PhoneModels::manifest();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size, c.expected) << c.size.dump();
  }
  // Numbers count as true unless they are zero, also as 0.0. A string is not interpreted, so
  // "false" leaves the default of true.
  const struct {
    Json required;
    bool expected;
  } flags[] = {{false, false}, {true, true}, {0, false}, {1, true}, {0.0, false}, {2, true}, {"false", true}};
  for (const auto& c : flags) {
    writeManifest({{"files", {{{"asset", "a"}, {"dest", "a"}, {"required", c.required}}}}});
    EXPECT_EQ(PhoneModels::manifest().at(0).required, c.expected) << c.required.dump();
  }
}

TEST_F(ManifestTest, MalformedManifestsAndEntries) {
  // Two kinds of damage are told apart. A manifest that cannot be read or has the wrong shape
  // gives no items but still counts as complete. An entry lacking a mandatory field ends the
  // reading there: the entries before it are kept, those after it are dropped ("c" is lost behind
  // "b") and complete is false.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> dests;
    bool complete;
    std::vector<std::string> log;
  } cases[] = {
      {"no file", "", {}, true, {"E manifest unreadable"}},
      {"not JSON", "{files", {}, true, {"E manifest malformed"}},
      {"an array", "[]", {}, true, {"E manifest malformed"}},
      {"no files", R"({"base_url":"x"})", {}, true, {}},
      {"a non-object in files", R"({"files":[{"asset":"a","dest":"a"},3]})", {}, true, {}},
      {"B lacks dest",
       R"({"files":[{"asset":"a","dest":"a"},{"asset":"b"},{"asset":"c","dest":"c"}]})",
       {"a"},
       false,
       {"E manifest malformed"}},
      {"a part lacks asset",
       R"({"files":[{"asset":"a","dest":"a"},{"asset":"b","dest":"b","parts":[{"size":1}]}]})",
       {"a"},
       false,
       {"E manifest malformed"}},
      {"parts holding a non-object",
       R"({"files":[{"asset":"a","dest":"a","parts":[{"asset":"p"},1]}]})",
       {"a"},
       true,
       {}},
  };
  for (const auto& c : cases) {
    LinkLog::clear();
    std::error_code ec;
    // The previous case's manifest has to go first, or the "no file" case would read it.
    fs::remove(*PhoneModels::manifestOverride, ec);
    if (std::string(c.name) != "no file") writeManifestText(c.text);
    auto manifest = PhoneModels::readManifest();
    std::vector<std::string> dests;
    for (const Item& i : manifest.items) dests.push_back(i.dest);
    EXPECT_EQ(dests, c.dests) << c.name;
    EXPECT_EQ(manifest.complete, c.complete) << c.name;
    EXPECT_EQ(logLinesOf("PhoneModels"), c.log) << c.name;
  }
  writeManifestText(R"({"files":[{"asset":"a","dest":"a","parts":[{"asset":"p"},1]}]})");
  EXPECT_TRUE(PhoneModels::manifest().at(0).parts.empty());  // served as one asset
}

// A destination that could lead out of the models folder is skipped; the entries after it stay.
TEST_F(ManifestTest, UnsafeDestinationsAreSkipped) {
  fs::create_directories(home.path() / "outside");
  // "link/x" looks harmless as text, being relative and without dots. Only looking at the file
  // system shows that it leads outside the root.
  fs::create_directory_symlink(home.path() / "outside", root / "link");
  const std::vector<std::string> unsafe = {
      "", "/etc/x", "../x", "a/../../x", "a/..", "a\\b", std::string("a\0b", 3), "link/x"};
  // Dots are dangerous only as a whole path component, so "..a" and "a.." are ordinary names.
  // Accepted destinations keep their spelling: "./a.onnx" and "a//b.onnx" come back unnormalised.
  const std::vector<std::string> safe = {"./a.onnx", "a//b.onnx", "deep/er/c.onnx", "..a/b", "a../b"};
  Json files = Json::array();
  for (const auto& d : unsafe) files.push_back({{"asset", "x"}, {"dest", d}});
  for (const auto& d : safe) files.push_back({{"asset", "x"}, {"dest", d}});
  writeManifest({{"files", files}});
  auto items = PhoneModels::manifest();
  std::vector<std::string> dests;
  for (const Item& i : items) dests.push_back(i.dest);
  EXPECT_EQ(dests, safe);
  EXPECT_EQ(countInLog("manifest: unsafe dest "), static_cast<int>(unsafe.size()));
  EXPECT_EQ(countInLog("E PhoneModels: manifest: unsafe dest ../x"), 1);
}

TEST_F(ManifestTest, AssetNamesAreCheckedBeforeTheyJoinTheBase) {
  for (const char* ok : {"a.bin", "dir/sub/a-b_c~d.onnx", "pack%20one.bin", "A9", ""}) {
    EXPECT_TRUE(PhoneModels::isSafeAsset(ok)) << ok;
  }
  // A space has to be written as %20, and a percent sign needs two hex digits after it, which "%2"
  // and "%zz" lack. "a/../b" is refused even though it would stay below the base.
  for (const char* bad : {"a b", "a?x=1", "a#f", "../a", "a/../b", "%2", "%zz", "é", "a\\b", "http://x/a"}) {
    EXPECT_FALSE(PhoneModels::isSafeAsset(bad)) << bad;
  }
}

TEST_F(ManifestTest, TheBaseAddressComesFromTheFileTheManifestOrTheBuild) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> manifestBase;
    std::string expected;
    std::vector<std::string> log;
  } cases[] = {
      {"file trimmed, slash added",
       " \n\thttp://10.0.0.2:8080/assets \r\n",
       std::nullopt,
       "http://10.0.0.2:8080/assets/",
       {"W base_url OVERRIDDEN by base_url.txt -> http://10.0.0.2:8080/assets/"}},
      {"file with slash",
       "https://h/x/",
       "https://m/",
       "https://h/x/",
       {"W base_url OVERRIDDEN by base_url.txt -> https://h/x/"}},
      {"Unicode spaces trimmed",
       "\u3000https://h/x\u00a0",
       std::nullopt,
       "https://h/x/",
       {"W base_url OVERRIDDEN by base_url.txt -> https://h/x/"}},
      {"only white space", "  \n ", "https://m/a", "https://m/a", {}},
      {"512 bytes", "https://h/" + std::string(502, 'a'), "https://m/a", "https://m/a", {}},
      {"511 bytes",
       "https://h/" + std::string(501, 'a'),
       std::nullopt,
       "https://h/" + std::string(501, 'a') + "/",
       {"W base_url OVERRIDDEN by base_url.txt -> https://h/" + std::string(501, 'a') + "/"}},
      {"not UTF-8", "https://h/\xff", "https://m/a", "https://m/a", {}},
      {"not http(s)", "ftp://h/x", "https://m/a", "https://m/a", {"W base_url.txt ignored: not an http(s) URL"}},
      {"no scheme", "h/x", std::nullopt, PhoneModels::defaultBase(), {"W base_url.txt ignored: not an http(s) URL"}},
      {"manifest base without slash", std::nullopt, "https://m/a", "https://m/a", {}},
      {"nothing set", std::nullopt, std::nullopt, PhoneModels::defaultBase(), {}},
  };
  for (const auto& c : cases) {
    LinkLog::clear();
    std::error_code ec;
    // A base_url.txt left from the case before would win over this case's manifest.
    fs::remove(root / "base_url.txt", ec);
    if (c.file) writeText(root / "base_url.txt", *c.file);
    Json m = {{"files", Json::array()}};
    if (c.manifestBase) m["base_url"] = *c.manifestBase;
    writeManifest(m);
    EXPECT_EQ(PhoneModels::baseUrl(), c.expected) << c.name;
    EXPECT_EQ(logLinesOf("PhoneModels"), c.log) << c.name;
  }
}

TEST(PhoneModelsBuildTest, WithoutAnAssetHostThereIsNoBuiltInBase) {
  // The build names no host unless TAVRO_ASSET_HOST is set; then the base is its asset path.
  const std::string base = PhoneModels::defaultBase();
  if (!base.empty()) {
    EXPECT_EQ(base.rfind("https://", 0), 0u);
    // The suffix is 15 characters long and closes with the slash that an asset name follows.
    EXPECT_EQ(base.substr(base.size() - 15), "/api/ota/asset/");
  }
}

TEST(PhoneModelsResourceTest, TheShippedManifestReadsInFull) {
  // Without the override, readManifest reads the manifest that ships with the program.
  PhoneModels::manifestOverride.reset();
  auto manifest = PhoneModels::readManifest();
  EXPECT_TRUE(manifest.complete);
  for (const Item& item : manifest.items) {
    EXPECT_NE(item.group, "core") << item.dest;
    // In the shipped manifest, required and ungrouped go together: grouped entries are optional.
    // Sizes must be known, since an entry of size 0 adds nothing to bytesNeeded.
    EXPECT_EQ(item.required, item.group.empty()) << item.dest;
    EXPECT_GT(item.size, 0) << item.dest;
  }
}

using InstalledTest = ModelsFixture;

TEST_F(InstalledTest, InstalledMissingAndBytesNeeded) {
  writeManifest({{"files",
                  {entry("core.onnx", 10), entry("unknown.onnx", 0), entry("wrong.onnx", 30), entry("folder.onnx", 5),
                   entry("opt.onnx", 40, "", false), entry("llm.gguf", 50, "llm", false),
                   entry("llm2.gguf", 0, "llm", false), entry("mt/x.onnx", 0, "mt-en-de", false)}}});
  put("core.onnx", 10);
  put("unknown.onnx", 3);                        // any length counts when the size is not known
  put("wrong.onnx", 29);                         // another length is missing
  fs::create_directories(root / "folder.onnx");  // a folder is not a file
  put("llm.gguf", 50);

  auto names = [](const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.dest);
    return out;
  };
  // The lists keep the manifest's order. With false, only required entries are considered, so the
  // absent opt.onnx and the absent group files do not appear.
  EXPECT_EQ(names(PhoneModels::missing(false)), (std::vector<std::string>{"wrong.onnx", "folder.onnx"}));
  EXPECT_EQ(names(PhoneModels::missing(true)),
            (std::vector<std::string>{"wrong.onnx", "folder.onnx", "opt.onnx", "llm2.gguf", "mt/x.onnx"}));
  // A missing entry counts with its full size: wrong.onnx adds 30 although 29 bytes are there, and
  // folder.onnx adds 5. Including optional entries adds 40 for opt.onnx and 0 for the two of
  // unknown size, which gives 75.
  EXPECT_EQ(PhoneModels::bytesNeeded(false), 35);
  EXPECT_EQ(PhoneModels::bytesNeeded(true), 75);
  EXPECT_FALSE(PhoneModels::ready());
  // Asking by group ignores the required flag: llm2.gguf is optional and still listed, while
  // llm.gguf is present at its 50 bytes.
  EXPECT_EQ(names(PhoneModels::missingInGroup("llm")), std::vector<std::string>{"llm2.gguf"});
  EXPECT_EQ(PhoneModels::bytesNeededInGroup("llm"), 0);       // missing, but of no known size
  EXPECT_EQ(PhoneModels::bytesNeededInGroup("mt-en-de"), 0);  // so no background fetch starts
  EXPECT_TRUE(PhoneModels::missingInGroup("core").empty());   // no name is mapped
  EXPECT_EQ(names(PhoneModels::missingInGroup("")),
            (std::vector<std::string>{"wrong.onnx", "folder.onnx", "opt.onnx"}));

  put("wrong.onnx", 30);
  // The folder has to go before a file can take its name.
  fs::remove(root / "folder.onnx");
  put("folder.onnx", 5);
  // opt.onnx and two group files are still missing, but ready() depends on required entries alone.
  EXPECT_TRUE(PhoneModels::ready());
}

TEST_F(InstalledTest, TranscribableLanguagesComeFromTheThreeRecogniserFolders) {
  EXPECT_TRUE(PhoneModels::transcribableLangs().empty());
  // Under moonshine the folder's name is the language, and an encoder in either format is enough.
  put("moonshine/en/encoder_model.ort", 1);
  put("moonshine/fr/encoder_model.onnx", 1);
  put("moonshine/de/decoder_model.onnx", 1);  // no encoder
  put("moonshine/encoder_model.onnx", 1);     // not in a language folder
  put("moonshine/zh/encoder_model.onnx", 1);
  // Under sherpa the languages come from the list in pack.json, not from the folder, so "sv" is
  // not reported. The number 3 is skipped and the strings around it stay. The next two packs, one
  // broken and one whose list is a plain string, add nothing and do not disturb the others.
  writeText(root / "sherpa/sv/pack.json", R"({"languages":["zh","ja",3,"ko"]})");
  writeText(root / "sherpa/bad/pack.json", "{languages");
  writeText(root / "sherpa/arr/pack.json", R"({"languages":"es"})");
  for (const char* f : {"pack.json", "encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}) {
    put(std::string("whisper/it/") + f, 1);
  }
  // A pack.json alone does not make a whisper language, so "pt" is absent from the result.
  put("whisper/pt/pack.json", 1);
  // The result is sorted and free of duplicates: "zh" is found under both moonshine and sherpa but
  // listed once.
  EXPECT_EQ(PhoneModels::transcribableLangs(), (std::vector<std::string>{"en", "fr", "it", "ja", "ko", "zh"}));
}

TEST_F(InstalledTest, TheLanguageModelIsTheFirstCandidateThatIsAFileWithBytes) {
  EXPECT_FALSE(PhoneModels::llmModel().has_value());
  auto names = QwenEngine::modelCandidates();
  // The steps below index the first two candidates, so the test has to stop here if there are
  // fewer.
  ASSERT_GE(names.size(), 2u);
  put(names[0], 0);  // empty: not a model
  put(names[1], 5);
  EXPECT_EQ(PhoneModels::llmModel(), root / names[1]);
  // Candidates are tried in order of preference, so the first one wins as soon as it has bytes,
  // although the second is still installed.
  put(names[0], 5);
  EXPECT_EQ(PhoneModels::llmModel(), root / names[0]);
}

TEST_F(InstalledTest, FreeSpaceTriesImportantUsageThenThePlainFreeSize) {
  // This has to run before the queries are replaced below.
  EXPECT_GT(PhoneModels::freeBytes(), 0);  // the real volume
  auto none = [](const fs::path&) -> std::optional<std::int64_t> { return std::nullopt; };
  auto value = [](std::int64_t v) { return [v](const fs::path&) -> std::optional<std::int64_t> { return v; }; };
  // The second query is asked for its value only when the first has none: 7 wins over 9, then 9 is
  // used, and with neither the result is -1, which cannot be mistaken for a full volume's 0.
  PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{value(7), value(9)};
  EXPECT_EQ(PhoneModels::freeBytes(), 7);
  PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{none, value(9)};
  EXPECT_EQ(PhoneModels::freeBytes(), 9);
  PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{none, none};
  EXPECT_EQ(PhoneModels::freeBytes(), -1);
}
