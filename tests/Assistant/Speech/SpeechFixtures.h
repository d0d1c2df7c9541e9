/*
 * Gives the speech tests their shared helpers: finding and copying fixture files, reading and
 * comparing float arrays, and counting captured log lines. The counters look at whatever logLines
 * returns at that moment, so a test clears the log before the work it wants to count.
 */
#pragma once

#include "LogLines.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/Bytes.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro::test {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& relative) {
  return fs::path(SPEECH_FIXTURES) / relative;
}

// Leftover bytes are dropped, so 10 bytes give two floats; a file that cannot be opened gives an
// empty array.
inline std::vector<float> readF32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

// The largest difference between two arrays of the same length.
inline float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // A length mismatch is recorded without stopping, so the loop below must stay within the shorter
  // array.
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Overwriting lets a test lay out a pack repeatedly in one folder.
inline void copyFixture(const std::string& relative, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(fixture(relative), to, fs::copy_options::overwrite_existing);
}

using test::logLines;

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

}  // namespace tavro::test
