// Every key the code asks the localised texts for has an English text. The keys are collected
// from the sources of every folder, so the check grows with the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "Platform/Storage/Files.h"

namespace fs = std::filesystem;
using namespace tavro;

namespace {

const fs::path ROOT = TAVRO_SOURCE_ROOT;

bool isSource(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

// key -> the first file that asks for it: S::t("key"), S::tr("key", ...), S::f("key", ...), with
// or without the namespace and with any spacing.
std::map<std::string, std::string> keysAskedFor() {
  static const std::regex call(R"re(\bS\s*::\s*(?:t|tr|f)\s*\(\s*"([^"\\]+)")re");
  std::map<std::string, std::string> keys;
  for (auto it = fs::recursive_directory_iterator(ROOT); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "tests" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !isSource(it->path())) continue;
    const std::string text = toText(readWholeFile(it->path()).value_or(Bytes{}));
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
      keys.emplace((*m)[1].str(), fs::relative(it->path(), ROOT).string());
    }
  }
  return keys;
}

std::set<std::string> englishKeys() {
  const Bytes bytes = readWholeFile(ROOT / "resources" / "strings" / "en.json").value_or(Bytes{});
  EXPECT_FALSE(bytes.empty()) << "no English table";
  const auto table = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  EXPECT_TRUE(table.is_object()) << "the English table is not a JSON object";
  std::set<std::string> keys;
  if (!table.is_object()) return keys;
  for (auto& [key, text] : table.items()) {
    if (text.is_string() && !text.get<std::string>().empty()) keys.insert(key);
  }
  return keys;
}

}  // namespace

TEST(StringTableTest, EveryKeyTheCodeAsksForHasAnEnglishText) {
  const auto asked = keysAskedFor();
  ASSERT_FALSE(asked.empty()) << "no S::t calls found under " << ROOT;
  const auto english = englishKeys();
  for (const auto& [key, file] : asked) EXPECT_TRUE(english.count(key)) << key << " (asked for in " << file << ")";
}

TEST(StringTableTest, TheKeysTheLinkAndTheAssistantNameAreThere) {
  const auto english = englishKeys();
  for (const char* key : {"bt_off_blocker", "looking_for_glasses", "no_llm_installed", "llm_would_not_load",
                          "location_always_title", "location_always_text"}) {
    EXPECT_TRUE(english.count(key)) << key;
  }
}
