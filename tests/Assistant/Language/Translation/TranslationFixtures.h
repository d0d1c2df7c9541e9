#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Assistant/Models/PhoneModels.h"
#include "Base/Bytes.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "TestFiles.h"
#include "TokenizerFiles.h"

namespace tavro::test {

namespace fs = std::filesystem;

// The generated Marian pair (translates word for word into German) and NLLB pack (into German
// or French), from tests/fixtures/translation/translation_models.py.
inline fs::path fixture(const std::string& relative) {
  return fs::path(TRANSLATION_FIXTURES) / relative;
}

inline void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

inline void makeMarianPair(const fs::path& dir) {
  copyFolder(fixture("marian"), dir);
}

inline void makeNllbPack(const fs::path& dir) {
  copyFolder(fixture("nllb"), dir);
}

inline int countLines(const std::string& wanted) {
  int n = 0;
  for (const auto& line : logLines()) n += line == wanted;
  return n;
}

inline int countLinesStarting(const std::string& prefix) {
  int n = 0;
  for (const auto& line : logLines()) n += line.starts_with(prefix);
  return n;
}

// A models folder of its own for each test, with the router forgotten before and after.
class ModelsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PhoneModels::rootOverride = root_.path() / "ai";
    TranslatorRouter::resetForTesting();
    LinkLog::clear();
  }
  void TearDown() override {
    TranslatorRouter::resetForTesting();
    PhoneModels::rootOverride.reset();
  }
  fs::path models() const { return root_.path() / "ai"; }
  fs::path mt(const std::string& name) const { return models() / "mt" / name; }

  TempFolder root_;
};

}  // namespace tavro::test
