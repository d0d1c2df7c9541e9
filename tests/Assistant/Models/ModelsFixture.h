#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Assistant/Models/PhoneModels.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "TestHome.h"

namespace tavro::test {

// A fresh app home with its models folder, a manifest file of the test's own and the log
// emptied; the catalogue's overrides and seams are put back afterwards.
struct ModelsFixture : ::testing::Test {
  ScopedAppHome home;
  std::filesystem::path root;

  ModelsFixture() {
    LinkLog::clear();
    PhoneModels::manifestOverride = home.path() / "ai_manifest.json";
    root = PhoneModels::dir();
  }
  ~ModelsFixture() override {
    PhoneModels::manifestOverride.reset();
    PhoneModels::rootOverride.reset();
    PhoneModels::spaceQueriesForTesting.reset();
    PhoneModels::purgeReplaced = nullptr;
  }

  void writeManifest(const nlohmann::json& json) { writeText(*PhoneModels::manifestOverride, json.dump()); }
  void writeManifestText(const std::string& text) { writeText(*PhoneModels::manifestOverride, text); }

  // A file of `size` bytes at `rel` in the models folder.
  std::filesystem::path put(const std::string& rel, std::size_t size, char fill = 'x') {
    return writeText(root / rel, std::string(size, fill));
  }
  static std::filesystem::path writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  static nlohmann::json entry(const std::string& dest, std::int64_t size, const std::string& group = "",
                              bool required = true) {
    nlohmann::json e = {{"asset", dest}, {"dest", dest}, {"size", size}, {"required", required}};
    if (!group.empty()) e["group"] = group;
    return e;
  }
};

}  // namespace tavro::test
