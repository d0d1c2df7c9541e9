/*
 * Taps a counter view once and checks its text before and after: the handler stores the count plus
 * one, so the text found by id goes from "n 0" to "n 1".
 */
#include <gtest/gtest.h>

#include "Platform/UI/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"

namespace tavro::ui {
namespace {

struct Counter : View<Counter> {
  std::string label;
  State<int> count{0};
  Element body() const {
    return Text(label + " " + std::to_string(*count)).id("counter").onTapGesture([this] { count = *count + 1; });
  }
};

TEST(UiState, SmokeTapIncrements) {
  test::ScopedVirtualClock clock;
  Counter counter;
  counter.label = "n";
  HeadlessHost host(counter);
  EXPECT_EQ(host.get(Query::byId("counter")).text(), "n 0");
  EXPECT_TRUE(host.tap(Query::byId("counter")));
  EXPECT_EQ(host.get(Query::byId("counter")).text(), "n 1");
}

}  // namespace
}  // namespace tavro::ui
