// The keyboard mirror: focus dictionaries from the glasses, the user's edits as the smallest
// UTF-16 replacements, Return, caret moves, the keyboard's traits and the scene's activity.
#include <gtest/gtest.h>

#include "Flag.h"
#include "LogLines.h"
#include "Platform/UI/UI.h"
#include "TouchpadFixture.h"
#include "UI/Touchpad/KeyboardMirror.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Lays the mirror out one point high, with a spacer taking the rest. Reading `active` inside
// `body` is what ties the view to the flag: flipping the flag builds it again with the new enabled
// value. `focus` and `active` are dereferenced there, so both must be set before a host takes the
// holder.
struct MirrorHolder : View<MirrorHolder> {
  std::shared_ptr<PadLink> link;
  KeyboardMirror::Focus* focus = nullptr;
  test::Flag* active = nullptr;
  std::shared_ptr<std::vector<bool>> lives;
  Element body() const {
    return VStack({KeyboardMirror(link, *focus, read(active->value), [l = lives](bool on) { l->push_back(on); })
                       .frame(FixedFrame{.height = 1}),
                   Spacer()});
  }
};

class MirrorTest : public test::TouchpadFixture {
 protected:
  void SetUp() override {
    TouchpadFixture::SetUp();
    MirrorHolder holder;
    holder.link = link;
    holder.focus = &companion->padFocus;
    holder.active = &active;
    holder.lives = lives;
    host = std::make_unique<HeadlessHost>(holder);
    host->update();
  }

  // Looks the view up anew at each call instead of keeping a reference across updates. The cast to
  // a reference throws if the platform view found is of another type.
  MirrorTextView& mirror() {
    return dynamic_cast<MirrorTextView&>(*platformViewOf(host->get(Query::byRole(Role::platformView)).node()));
  }
  void settle() {
    run(1ms);
    host->update();
  }
  // Sends the dictionary straight into the companion's focus publisher, so no simulated glasses or
  // radio time are involved.
  void focus(const json& d) {
    companion->padFocus.send(d);
    settle();
  }
  // An empty optional is how the publisher says that no field has the focus.
  void blur() {
    companion->padFocus.send(std::nullopt);
    settle();
  }
  void type(const std::string& text) {
    host->typeText(text);
    settle();
  }
  void key(const std::string& name) {
    host->key(KeyEvent{.key = name});
    settle();
  }
  // Turns two ends into a location and a length: range(2, 5) is {2, 3}.
  TextRange range(std::int64_t from, std::int64_t to) { return {from, to - from}; }

  test::Flag active;
  // Shared: the mirror's last word comes on the main queue after the host has gone.
  std::shared_ptr<std::vector<bool>> lives = std::make_shared<std::vector<bool>>();
  // Declared last so that it is destroyed first, while the flag its views point to still exists.
  std::unique_ptr<HeadlessHost> host;
};

TEST_F(MirrorTest, AFocusShowsTheFieldWithItsSelectionClampedAndReadLeniently) {
  struct Case {
    json focus;
    std::u16string text;
    TextRange shown;
    // The ends as the mirror keeps them, which may run backwards, whereas `shown` is in order.
    std::int64_t sentStart, sentEnd;
  };
  // A missing, negative or non-numeric start means the end of the text, and an unusable end falls
  // back to the start. So -4 in a text of three units gives 3, not 0, and the string "2" in
  // "helps" gives 5. Fractions are cut, 1.9 to 1. A start of 10 in "hello" is clamped to 5; with
  // an end of 2 the kept pair is 5, 2 and the shown range 2..5.
  const std::vector<Case> cases = {
      {{{"text", "hello"}}, u"hello", range(5, 5), 5, 5},
      {{{"text", "hello"}, {"start", 10}, {"end", 2}}, u"hello", range(2, 5), 5, 2},  // backwards, clamped
      {{{"text", "help"}, {"start", 1}}, u"help", range(1, 1), 1, 1},
      {{{"text", "hello"}, {"start", 1.9}, {"end", true}}, u"hello", range(1, 1), 1, 1},
      {{{"text", "helps"}, {"start", "2"}, {"end", json::array({3})}}, u"helps", range(5, 5), 5, 5},
      {{{"text", 42}, {"start", 3}}, u"", range(0, 0), 0, 0},
      {{{"text", "h😀"}, {"start", -4}}, u"h😀", range(3, 3), 3, 3},  // three UTF-16 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focus.dump());
    focus(c.focus);
    EXPECT_TRUE(mirror().isLive());
    EXPECT_TRUE(mirror().isFirstResponder());
    EXPECT_EQ(mirror().text(), c.text);
    EXPECT_EQ(mirror().before(), c.text);
    EXPECT_EQ(mirror().selectedRange(), c.shown);
    EXPECT_EQ(mirror().sentStart(), c.sentStart);
    EXPECT_EQ(mirror().sentEnd(), c.sentEnd);
  }
  // Text from the glasses is never sent back, nor the selection they set.
  EXPECT_EQ(pads(), Lines{});
  // One entry for the whole table: going from field to field without a blur does not report the
  // mirror open again.
  EXPECT_EQ(*lives, std::vector<bool>{true});
  EXPECT_EQ(test::logLinesOf("Pad").back(), "I keyboard open: firstResponder=true window=true");
}

TEST_F(MirrorTest, EachChangeGoesOutAsTheSmallestReplacementAndACaretMoveOnlyWhenUnexpected) {
  struct Case {
    const char* what;
    json focus;
    std::function<void()> act;
    Lines sent;
  };
  // The replacement is what remains after the common prefix and then the common suffix are taken
  // off. "hello" turned into "hippo" keeps "h" and "o", which leaves 1..4 "ipp". The two emoji
  // share their first UTF-16 unit, so a bare comparison would give 1..2 and send half a pair; the
  // range is widened to 0..2. A select line follows an edit when the user's caret is not at the
  // end of the inserted text.
  const std::vector<Case> cases = {
      {"typed between two letters", {{"text", "ac"}, {"start", 1}}, [this] { type("x"); }, {"PAD edit 1..1 \"x\""}},
      {"the last letter deleted", {{"text", "abc"}}, [this] { key("Backspace"); }, {"PAD edit 2..3 \"\""}},
      {"a repeated letter at the end", {{"text", "aa"}}, [this] { type("a"); }, {"PAD edit 2..2 \"a\""}},
      // The prefix wins, so the glasses put their caret at 3 while the user's stands at 1.
      {"a repeated letter at the start",
       {{"text", "aa"}, {"start", 0}},
       [this] { type("a"); },
       {"PAD edit 2..2 \"a\"", "PAD select 1..1"}},
      {"an emoji for one with the same leading surrogate",
       {{"text", "😀"}, {"start", 0}, {"end", 2}},
       [this] { type("😃"); },
       {"PAD edit 0..2 \"😃\""}},
      {"a selection typed over",
       {{"text", "hello"}, {"start", 1}, {"end", 4}},
       [this] { type("ipp"); },
       {"PAD edit 1..4 \"ipp\""}},
      {"the caret moved", {{"text", "hello"}}, [this] { key("Left"); }, {"PAD select 4..4"}},
      {"a selection made",
       {{"text", "hello"}, {"start", 0}},
       [this] { host->key({.key = "End", .shift = true}); },
       {"PAD select 0..5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring cases can have the same text, so closing the mirror first gives each a fresh
    // start.
    blur();
    focus(c.focus);
    c.act();
    // The list is compared whole, which relies on `pads()` returning just what was sent since its
    // last call.
    EXPECT_EQ(pads(), c.sent);
  }
}

TEST_F(MirrorTest, ReturnIsTheEnterKeyInASingleLineFieldAndALineBreakInAMultiLineOne) {
  focus({{"text", "hi"}, {"type", 1}, {"ime", 3}});
  host->pressReturn();
  EXPECT_EQ(pads(), Lines{"PAD key 66"});
  EXPECT_EQ(mirror().text(), u"hi");

  // The text is the same as before and no blur comes between, so the new type alone has to turn
  // Return from a key into an insertion at 2.
  focus({{"text", "hi"}, {"type", 0x20001}, {"ime", 0}});
  host->pressReturn();
  EXPECT_EQ(pads(), Lines{"PAD edit 2..2 \"\n\""});
  EXPECT_EQ(mirror().text(), u"hi\n");
}

TEST_F(MirrorTest, ARepeatedFocusChangesNothingANewTypeReshapesTheKeyboardAndBlurClosesOnce) {
  const json field = {{"text", "note"}, {"type", 1}, {"ime", 6}};
  focus(field);
  // Taken after the first focus, so that the checks below count further reloads and not the
  // opening one.
  const int reloads = mirror().inputViewReloads();
  focus(field);
  EXPECT_EQ(mirror().inputViewReloads(), reloads);
  EXPECT_EQ(*lives, std::vector<bool>{true});

  // Another field with the same text (focus moving on to a number field): its own keyboard.
  json number = field;
  number["type"] = 2;
  focus(number);
  EXPECT_EQ(mirror().inputViewReloads(), reloads + 1);
  EXPECT_EQ(mirror().traits.keyboardType, KeyboardType::numbersAndPunctuation);

  blur();
  EXPECT_FALSE(mirror().isLive());
  EXPECT_FALSE(mirror().isFirstResponder());
  EXPECT_EQ(mirror().text(), u"");
  // A second blur finds the mirror closed and must not report false again.
  blur();
  EXPECT_EQ(*lives, (std::vector<bool>{true, false}));
  EXPECT_EQ(pads(), Lines{});
  // Typing with nothing open reaches nobody.
  EXPECT_FALSE(host->typeText("x"));
}

TEST_F(MirrorTest, WhileTheSceneIsNotActiveFocusIsDroppedAndTheMirrorStaysClosed) {
  focus({{"text", "draft"}});
  active.value = false;
  settle();
  EXPECT_FALSE(mirror().isLive());
  // Emptied so that the comparison below sees the dropped focus alone, without the lines of
  // opening and closing.
  LinkLog::clear();
  focus({{"text", "draft 2"}});
  EXPECT_FALSE(mirror().isLive());
  EXPECT_EQ(test::logLinesOf("Pad"), Lines{"I focus dropped: mirror disabled"});

  // Becoming active does not bring back "draft 2", which was dropped and not kept for later.
  active.value = true;
  settle();
  EXPECT_FALSE(mirror().isLive());  // until the glasses send the next focus
  focus({{"text", "draft 3"}});
  EXPECT_TRUE(mirror().isLive());
  EXPECT_EQ(*lives, (std::vector<bool>{true, false, true}));
}

TEST_F(MirrorTest, TheGlassesFieldFollowsWhatTheUserTypes) {
  // This focus comes from the simulated glasses, so it needs the 100 ms run to arrive, as do the
  // edits on their way back.
  ASSERT_TRUE(glasses->focus("hi", 1, 6));
  run(100ms);
  host->update();
  EXPECT_TRUE(mirror().isLive());
  type(" there");
  key("Backspace");
  key("Left");
  type("i");
  run(100ms);
  EXPECT_EQ(glasses->fieldText(), "hi their");
  // "hi there" loses its last letter at 7..8, the caret steps from 7 to 6, and the "i" lands
  // before the "r". The caret move has to go out by itself, since no edit implies it.
  EXPECT_EQ(pads(),
            (Lines{"PAD edit 2..2 \" there\"", "PAD edit 7..8 \"\"", "PAD select 6..6", "PAD edit 6..6 \"i\""}));
  ASSERT_TRUE(glasses->blur());
  run(100ms);
  EXPECT_FALSE(mirror().isLive());
}

TEST(MirrorTraits, TheKeyboardFollowsTheFieldsInputTypeAndImeAction) {
  struct Case {
    std::int64_t type, ime;
    KeyboardType keyboard;
    Autocapitalization caps;
    TraitSwitch correction;
    // Stands for four traits at once: spell checking, smart quotes, smart dashes and smart insert
    // and delete. Correction has its own column because 0x8001 turns it on while these stay
    // automatic.
    bool plain;
    ReturnKey returnKey;
    bool multiLine;
  };
  using K = KeyboardType;
  using A = Autocapitalization;
  using T = TraitSwitch;
  using R = ReturnKey;
  // Several rows fix which bit wins. 0x2000 beats 0x4000, and 0x1000 beats 0x2000; 0x80000 turns
  // correction off in spite of 0x8000, and so does the e-mail type 0x21. 0x20000 makes type 1
  // multi-line but not type 4. Ime 6 gives done, yet not with 0x40000000 set, nor in a multi-line
  // field, where Return must stay a line break.
  const std::vector<Case> cases = {
      {0, 0, K::standard, A::none, T::automatic, false, R::standard, false},
      {0x21, 6, K::emailAddress, A::none, T::no, true, R::done, false},
      {0xD1, 2, K::emailAddress, A::none, T::no, true, R::go, false},
      {0x11, 3, K::url, A::none, T::no, true, R::search, false},
      {0x81, 4, K::asciiCapable, A::none, T::no, true, R::send, false},
      {0x91, 5, K::asciiCapable, A::none, T::no, true, R::next, false},
      {0xE1, 7, K::asciiCapable, A::none, T::no, true, R::standard, false},
      {2, 6, K::numbersAndPunctuation, A::none, T::no, true, R::done, false},
      {3, 0x40000006, K::numbersAndPunctuation, A::none, T::no, true, R::standard, false},
      {4 | 0x20000, 6, K::numbersAndPunctuation, A::none, T::no, true, R::done, false},
      {5, 1, K::standard, A::none, T::automatic, false, R::standard, false},  // a class it does not know
      {0x1001 | 0x2000, 0, K::standard, A::allCharacters, T::automatic, false, R::standard, false},
      {0x2001 | 0x4000, 0, K::standard, A::words, T::automatic, false, R::standard, false},
      {0x4001, 0, K::standard, A::sentences, T::automatic, false, R::standard, false},
      {0x8001, 0, K::standard, A::none, T::yes, false, R::standard, false},
      {0x88001, 0, K::standard, A::none, T::no, false, R::standard, false},
      {0x8021, 0, K::emailAddress, A::none, T::no, true, R::standard, false},
      {0x20001, 6, K::standard, A::none, T::automatic, false, R::standard, true},
      {0x40001, 6, K::standard, A::none, T::automatic, false, R::standard, true},
  };
  // One view serves the whole table without a host or a focus, so `applyTraits` must overwrite
  // whatever the row before left behind.
  MirrorTextView view(PadLink::make());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "type 0x" << c.type << " ime 0x" << c.ime);
    view.applyTraits(c.type, c.ime);
    const TextInputTraits& t = view.traits;
    EXPECT_EQ(t.keyboardType, c.keyboard);
    EXPECT_EQ(t.autocapitalization, c.caps);
    EXPECT_EQ(t.autocorrection, c.correction);
    const T extras = c.plain ? T::no : T::automatic;
    EXPECT_EQ(t.spellChecking, extras);
    EXPECT_EQ(t.smartQuotes, extras);
    EXPECT_EQ(t.smartDashes, extras);
    EXPECT_EQ(t.smartInsertDelete, extras);
    EXPECT_EQ(t.returnKey, c.returnKey);
    EXPECT_EQ(view.isMultiLine(), c.multiLine);
  }
}

}  // namespace
