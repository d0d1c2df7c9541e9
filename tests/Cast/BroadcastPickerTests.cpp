/*
 * Tests how the broadcast picker finds the key window, places itself there and opens the system
 * sheet by way of its button. The connected scenes, the current picker and the open sheet are
 * state that outlasts a single call, so the fixture disconnects its scenes and the tests that open
 * a sheet dismiss it.
 */
#include <gtest/gtest.h>

#include "Cast/BroadcastPicker.h"
#include "Cast/CastShared.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"

using namespace tavro;

namespace {

// Connects its scenes for as long as it lives, so no test sees another's windows. The scene
// pointers are declared below the constructor but are set before its body runs. No window is key
// until a test marks one.
struct Scenes {
  // Two scenes; the key window sits in the second, behind another window.
  Scenes() {
    for (int i = 0; i < 3; ++i) windows.push_back(std::make_shared<HostWindow>());
    first->windows = {windows[0]};
    second->windows = {windows[1], windows[2]};
    WindowScenes::connect(first);
    WindowScenes::connect(second);
  }
  ~Scenes() {
    WindowScenes::disconnect(first);
    WindowScenes::disconnect(second);
  }
  std::vector<std::shared_ptr<HostWindow>> windows;
  std::shared_ptr<WindowScenes::Scene> first = std::make_shared<WindowScenes::Scene>();
  std::shared_ptr<WindowScenes::Scene> second = std::make_shared<WindowScenes::Scene>();
};

}  // namespace

TEST(BroadcastPicker, TheKeyWindowIsFoundInWhateverSceneHoldsIt) {
  Scenes scenes;
  // Connected windows alone are not enough: with none marked as key there is no fallback to the
  // first one.
  EXPECT_EQ(BroadcastPicker::keyWindow(), nullptr);
  scenes.windows[2]->isKey = true;
  EXPECT_EQ(BroadcastPicker::keyWindow(), scenes.windows[2]);
}

TEST(BroadcastPicker, ShowLeavesOneInvisiblePickerInTheKeyWindowAndOpensTheSheet) {
  Scenes scenes;
  auto& window = scenes.windows[1];
  window->isKey = true;
  BroadcastPicker::show();
  // The second call must not stack another picker: one subview remains, and it is the current
  // picker.
  BroadcastPicker::show();
  ASSERT_EQ(window->subviews().size(), 1u);
  auto picker = BroadcastPicker::current();
  ASSERT_EQ(window->subviews()[0], picker);
  EXPECT_EQ(picker->frame, (HostView::Frame{0, 0, 44, 44}));
  EXPECT_DOUBLE_EQ(picker->alpha, 0.011);
  EXPECT_FALSE(picker->userInteractionEnabled);
  EXPECT_FALSE(picker->showsMicrophoneButton);
  EXPECT_EQ(picker->preferredExtension, CastShared::extensionId);
  // Its button was tapped: the system's sheet is open with the cast extension chosen.
  auto* sheet = BroadcastPickerView::openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->preferredExtension(), "com.kestrova.ulvo.tavro.broadcast");
  BroadcastPickerView::dismissOpenSheet();
  EXPECT_EQ(BroadcastPickerView::openSheet(), nullptr);
}

// Showing without a place to go still leaves a current picker, but with no parent and no window
// changed.
TEST(BroadcastPicker, WithoutAKeyWindowThePickerIsMadeButPlacedNowhere) {
  Scenes scenes;
  BroadcastPicker::show();
  ASSERT_NE(BroadcastPicker::current(), nullptr);
  EXPECT_EQ(BroadcastPicker::current()->superview(), nullptr);
  for (auto& w : scenes.windows) EXPECT_TRUE(w->subviews().empty());
  BroadcastPickerView::dismissOpenSheet();
}

// The window that held the last picker went (its scene with it): the next one is placed in the
// key window of now, and the old window is never reached.
TEST(BroadcastPicker, APickerWhoseWindowHasGoneIsPlacedAnew) {
  {
    Scenes before;
    before.windows[0]->isKey = true;
    BroadcastPicker::show();
    ASSERT_EQ(BroadcastPicker::current()->superview(), before.windows[0]);
    BroadcastPickerView::dismissOpenSheet();
  }
  // The picker does not keep its window alive, and its parent reads as null once the window is
  // gone.
  EXPECT_EQ(BroadcastPicker::current()->superview(), nullptr);
  Scenes now;
  now.windows[2]->isKey = true;
  BroadcastPicker::show();
  ASSERT_EQ(now.windows[2]->subviews().size(), 1u);
  EXPECT_EQ(now.windows[2]->subviews()[0], BroadcastPicker::current());
  EXPECT_EQ(BroadcastPicker::current()->superview(), now.windows[2]);
  BroadcastPickerView::dismissOpenSheet();
}

// The wanted button is three levels down in the left branch, while another is a direct child of
// the root. A search level by level would return the shallow one, so the result proves the order.
TEST(BroadcastPicker, FindsTheFirstButtonDepthFirst) {
  auto root = std::make_shared<HostView>();
  auto left = std::make_shared<HostView>();
  auto deep = std::make_shared<HostView>();
  auto wanted = std::make_shared<HostButton>();
  auto later = std::make_shared<HostButton>();
  root->addSubview(left);
  root->addSubview(later);
  left->addSubview(deep);
  deep->addSubview(wanted);
  EXPECT_EQ(BroadcastPicker::findButton(root), wanted);
  // The search includes the view it starts from, so a button finds itself.
  EXPECT_EQ(BroadcastPicker::findButton(later), later);
  // deep holds the wanted button, so the condition picks left, and the search starts one level
  // below the root.
  EXPECT_EQ(BroadcastPicker::findButton(deep->subviews().empty() ? nullptr : left), wanted);
  EXPECT_EQ(BroadcastPicker::findButton(std::make_shared<HostView>()), nullptr);
}
