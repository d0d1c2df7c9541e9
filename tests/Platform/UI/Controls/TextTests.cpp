#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/System/Pasteboard.h"
#include "Platform/UI/Controls/TextElement.h"
#include "Platform/UI/Drawing/TextLayout.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScopedService.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using Log = std::vector<std::string>;

std::string utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += "\\u" + std::to_string(int(c));
    }
  }
  return out;
}

// The keyboard mirror's shape: it hears every change as typing, and refuses Return.
struct Mirror final : TextInputDelegate {
  Log log;
  bool refuseReturn = true;
  bool shouldChangeText(TextInputHost&, TextRange range, const std::u16string& replacement) override {
    log.push_back("should " + std::to_string(range.location) + "+" + std::to_string(range.length) + " '" +
                  utf8(replacement) + "'");
    return !(refuseReturn && replacement == u"\n");
  }
  void textDidChange(TextInputHost& host) override { log.push_back("text " + std::to_string(host.text().size())); }
  void selectionDidChange(TextInputHost& host) override {
    log.push_back("selection " + std::to_string(host.selectedRange().location) + "+" +
                  std::to_string(host.selectedRange().length));
  }
};

struct Field : Representable<Field, TextInputHost> {
  Mirror* mirror = nullptr;
  explicit Field(Mirror& m) : mirror(&m) {}
  std::unique_ptr<TextInputHost> makeView(Context&) const {
    auto h = std::make_unique<TextInputHost>();
    h->delegate = mirror;
    h->setAlpha(0);
    return h;
  }
  void updateView(TextInputHost&, Context&) const {}
};

TextInputHost& hostIn(HeadlessHost& host) {
  auto* v = dynamic_cast<TextInputHost*>(platformViewOf(host.get(Query::byRole(Role::platformView)).node()));
  if (!v) throw std::logic_error("no text input host");
  return *v;
}

TEST(UiTextInput, TypedTextReachesTheHostAsUtf16EditsAndReturnIsOffered) {
  test::ScopedVirtualClock clock;
  Mirror mirror;
  HeadlessHost host(VStack({Field(mirror).frame(FixedFrame{.height = 1}), Spacer()}));
  TextInputHost& field = hostIn(host);
  // Text set by code reports like typing.
  field.setText("ac");
  EXPECT_EQ(mirror.log, (Log{"text 2", "selection 2+0"}));
  EXPECT_FALSE(host.typeText("x")) << "nothing takes typing before it is the first responder";
  ASSERT_TRUE(field.becomeFirstResponder());
  field.setSelectedRange({1, 0});
  mirror.log.clear();
  host.typeText("x");
  EXPECT_EQ(field.textUtf8(), "axc");
  host.typeText("😀");  // two UTF-16 units
  EXPECT_EQ(field.text().size(), 5u);
  EXPECT_EQ(field.selectedRange(), (TextRange{4, 0}));
  host.pressReturn();
  EXPECT_EQ(field.textUtf8(), "ax😀c") << "a refused Return inserts nothing";
  EXPECT_EQ(mirror.log, (Log{"should 1+0 'x'", "text 3", "selection 2+0", "should 2+0 '\\u55357\\u56832'", "text 5",
                             "selection 4+0", "should 4+0 '\n'"}));
  // Backspace takes the emoji whole; the arrows move over it whole.
  mirror.log.clear();
  host.key({"Backspace"});
  EXPECT_EQ(field.textUtf8(), "axc");
  EXPECT_EQ(mirror.log.front(), "should 2+2 ''");
  host.key({"Left"});
  host.key({"Left", {}, true});
  EXPECT_EQ(field.selectedRange(), (TextRange{0, 1}));
  // Accepted, Return is a line break like any other text.
  mirror.refuseReturn = false;
  host.key({"End"});
  host.pressReturn();
  EXPECT_EQ(field.textUtf8(), "axc\n");
  field.resignFirstResponder();
  EXPECT_FALSE(host.typeText("y"));
}

TEST(UiTextInput, PasteAndTraits) {
  test::ScopedVirtualClock clock;
  test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
  Mirror mirror;
  HeadlessHost host(VStack({Field(mirror).frame(FixedFrame{.height = 1}), Spacer()}));
  TextInputHost& field = hostIn(host);
  ASSERT_TRUE(field.becomeFirstResponder());
  Pasteboard::general()->setString("pasted");
  host.key({"V", {}, false, true});
  EXPECT_EQ(field.textUtf8(), "pasted");
  host.key({"A", {}, false, true});
  host.key({"C", {}, false, true});
  EXPECT_EQ(pasteboard->writes().back(), "pasted");
  field.traits.keyboardType = KeyboardType::emailAddress;
  field.traits.autocorrection = TraitSwitch::no;
  field.traits.returnKey = ReturnKey::send;
  field.reloadInputViews();
  EXPECT_EQ(field.inputViewReloads(), 1);
  EXPECT_EQ(field.traits.keyboardType, KeyboardType::emailAddress);
  // Out of the window nothing can be the first responder.
  TextInputHost loose;
  EXPECT_FALSE(loose.becomeFirstResponder());
  EXPECT_FALSE(loose.isInWindow());
}

TEST(UiText, SelectableTextSelectsAllAndCopies) {
  test::ScopedVirtualClock clock;
  test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
  HeadlessHost host(
      VStack({Text("link  connected").textSelection(true).padding(20), Text("plain").padding(20), Spacer()}));
  // A single tap selects nothing; a double tap selects all and offers a copy.
  host.tap(Query::byText("link  connected"));
  EXPECT_FALSE(host.hasPresentation());
  host.tap(Query::byText("link  connected"));
  ASSERT_TRUE(host.hasPresentation());
  host.tap(Query::byText("Copy"));
  EXPECT_EQ(pasteboard->writes(), (std::vector<std::string>{"link  connected"}));
  EXPECT_FALSE(host.hasPresentation());
  EXPECT_FALSE(TextElement::isSelected(host.get(Query::byText("link  connected")).node()));
  // A press and hold selects too; Ctrl+C copies; a tap outside ends the selection.
  host.longPress(Query::byText("link  connected"));
  EXPECT_TRUE(TextElement::isSelected(host.get(Query::byText("link  connected")).node()));
  host.key({"C", {}, false, true});
  EXPECT_EQ(pasteboard->writes().size(), 2u);
  host.tap(Point{5, 830});
  EXPECT_FALSE(host.hasPresentation());
  // Text not marked selectable takes no part.
  host.longPress(Query::byText("plain"));
  EXPECT_FALSE(host.hasPresentation());
}

TEST(UiText, TruncationInTheMiddleKeepsBothEnds) {
  test::ScopedVirtualClock clock;
  const std::string name = "whisper-large-v3-turbo-encoder-model-quantized.onnx";
  TextLook look;
  look.lineLimit = 1;
  look.truncation = TruncationMode::middle;
  TextFit fit = fitText(name, look, {150, std::nullopt});
  ASSERT_TRUE(fit.layout->isEllipsized());
  look.truncation = TruncationMode::tail;
  TextFit tail = fitText(name, look, {150, std::nullopt});
  ASSERT_TRUE(tail.layout->isEllipsized());
  // The same width, cut elsewhere: the two draw differently.
  RenderedImage a({150, 30}, 1), b({150, 30}, 1);
  auto drawInto = [](RenderedImage& img, const TextLayout& l) {
    cairo_t* cr = cairo_create(img.surface());
    cairo_set_source_rgb(cr, 0, 0, 0);
    l.draw(cr, 0, 0);
    cairo_destroy(cr);
    cairo_surface_flush(img.surface());
  };
  drawInto(a, *fit.layout);
  drawInto(b, *tail.layout);
  int stride = cairo_image_surface_get_stride(a.surface());
  EXPECT_NE(std::memcmp(cairo_image_surface_get_data(a.surface()), cairo_image_surface_get_data(b.surface()),
                        std::size_t(stride) * 30),
            0);
}

// Texts with the same words and style that one update lays out alike are set once; a new tree
// (made at the address of the last one, as a pushed screen often is) sets its own.
TEST(UiText, RepeatedTextsAreSetOnceAnUpdateAndAnewInAnotherTree) {
  auto rows = [](int n) {
    Elements texts;
    for (int i = 0; i < n; ++i)
      texts.push_back(Text("Photo").font(Font::caption()).lineLimit(2).minimumScaleFactor(0.8));
    return VStack(8, texts);
  };
  auto layoutsFor = [&](int n) {
    const std::uint64_t before = TextLayout::madeSoFar();
    HeadlessHost host(rows(n));
    host.update();
    return TextLayout::madeSoFar() - before;
  };
  const std::uint64_t one = layoutsFor(1);
  ASSERT_GT(one, 0u);
  EXPECT_EQ(layoutsFor(6), one) << "six of the same text";
  EXPECT_EQ(layoutsFor(6), one) << "another tree sets them again";
  EXPECT_EQ(layoutsFor(1), one);
}

// Offered no width, a text cut to its lines at its smallest scale breaks there into as many lines
// as at full size, so it is not set at that scale to find out: the fit is the one found when it is.
TEST(UiText, AtNoWidthTheSmallestScaleBreaksAsFullSizeDoes) {
  // A width Pango sets exactly as no width, but not known to be none: the fit asks the scale.
  const double almostNone = 1e-6;
  for (const char* text : {"Show glasses here", "AR photo", "a b", "Screenshot", "東京タワー", "ok 😀 ok", "x"}) {
    for (double minimum : {0.8, 0.5}) {
      for (double tracking : {0.0, 1.5}) {
        TextLook look;
        look.font = Font::caption();
        look.lineLimit = 2;
        look.minimumScaleFactor = minimum;
        look.tracking = tracking;
        const TextFit none = fitText(text, look, {0.0, std::nullopt});
        const TextFit almost = fitText(text, look, {almostNone, std::nullopt});
        SCOPED_TRACE(std::string(text) + " " + std::to_string(minimum) + " " + std::to_string(tracking));
        EXPECT_EQ(none.scale, almost.scale);
        EXPECT_EQ(none.maxLines, almost.maxLines);
        EXPECT_EQ(none.lines, almost.lines);
        EXPECT_EQ(none.size.height, almost.size.height);
        EXPECT_EQ(none.baseline, almost.baseline);
      }
    }
  }
}

// Emoji come in colour; a Han character shared by Chinese and Japanese takes the forms of the
// text's language.
TEST(UiText, EmojiAndTheLanguagesGlyphForms) {
  TextLayout emoji("😀", TextLook{}, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(emoji.unknownGlyphs(), 0);
  RenderedImage img({40, 40}, 1);
  cairo_t* cr = cairo_create(img.surface());
  cairo_set_source_rgb(cr, 0, 0, 0);
  emoji.draw(cr, 4, 4);
  cairo_destroy(cr);
  cairo_surface_flush(img.surface());
  bool coloured = false;
  for (int y = 0; y < 40 && !coloured; ++y) {
    for (int x = 0; x < 40 && !coloured; ++x) {
      Rgba p = img.pixel({double(x), double(y)});
      coloured = p.a > 0.5 && std::abs(p.r - p.b) > 0.2;
    }
  }
  EXPECT_TRUE(coloured) << "the emoji is drawn in its own colours";

  auto render = [](const std::string& language) {
    TextLook look;
    look.font = Font::system(40);
    look.language = language;
    TextLayout l("直", look, 1, std::nullopt, std::nullopt);
    auto img = std::make_unique<RenderedImage>(Size{60, 60}, 1);
    cairo_t* c = cairo_create(img->surface());
    cairo_set_source_rgb(c, 0, 0, 0);
    l.draw(c, 5, 5);
    cairo_destroy(c);
    cairo_surface_flush(img->surface());
    return img;
  };
  auto ja = render("ja"), zh = render("zh-Hans");
  int stride = cairo_image_surface_get_stride(ja->surface());
  EXPECT_NE(std::memcmp(cairo_image_surface_get_data(ja->surface()), cairo_image_surface_get_data(zh->surface()),
                        std::size_t(stride) * 60),
            0);
  EXPECT_NE(Font::body().families("ja").find("Noto Sans CJK JP"), std::string::npos);
  EXPECT_NE(Font::body().families("zh-TW").find("Noto Sans CJK TC"), std::string::npos);
  // Digits are figures of the text's font, not emoji.
  TextLayout digits("0123456789", TextLook{}, 1, std::nullopt, std::nullopt);
  TextLayout letters("abcdefghij", TextLook{}, 1, std::nullopt, std::nullopt);
  EXPECT_LT(digits.size().width, letters.size().width * 1.5);
}

}  // namespace
}  // namespace tavro::ui
