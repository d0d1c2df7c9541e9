/*
 * Checks that a bundle's version is taken from a text entry, and that a missing entry or one of
 * another type gives 1.0.0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Platform/System/Bundle.h"

namespace tavro {
namespace {

TEST(Bundle, TheShortVersionIsTheProjectsAndFallsBackWithoutTextualEntry) {
  EXPECT_EQ(Bundle::main().shortVersion(), TAVRO_TEST_PROJECT_VERSION);
  EXPECT_EQ(Bundle::main().text(Bundle::NAME_KEY), "UlvoTavro");
  EXPECT_EQ(Bundle({}).shortVersion(), "1.0.0");
  // The number is not turned into text, so 2 does not become "2".
  EXPECT_EQ(Bundle({{Bundle::SHORT_VERSION_KEY, std::int64_t(2)}}).shortVersion(), "1.0.0");
  EXPECT_EQ(Bundle({{Bundle::SHORT_VERSION_KEY, true}}).shortVersion(), "1.0.0");
  EXPECT_EQ(Bundle({{Bundle::SHORT_VERSION_KEY, std::string("3.4")}}).shortVersion(), "3.4");
}

}  // namespace
}  // namespace tavro
