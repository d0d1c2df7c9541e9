/*
 * Builds two screens from the UI library's elements: a long page that shows text, symbols,
 * controls, a list, shapes, stacks and colours one below the other, and a showcase for navigation,
 * a sheet and an alert. The free functions assemble elements and keep no state; they share the
 * palette's colours, and heading and panel give the sections a common look. What can change lives
 * in the members of Gallery and Showcase, which give the controls bindings and are read with *
 * while an element tree is built. The picture that the stacks section names is drawn and saved by
 * writeSampleAsset.
 */
#include "Tools/UiGallery/Gallery.h"

#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavro::gallery {

using namespace ui;

using namespace palette;

namespace palette {
// In each palette pair the first value is for the light appearance and the second for the dark
// one: a near-white page under near-black ink, then a black page under near-white ink.
Color page() {
  return Color::dynamic(0xF6F6F8, 0x000000);
}
Color ink() {
  return Color::dynamic(0x16161A, 0xF0F0F0);
}
Color dim() {
  return Color::dynamic(0x5E5E66, 0x949494);
}
// Also the colour that probeColor reports, so the marked shape and the value to compare it with
// change together.
Color accent() {
  return Color::dynamic(0xD24E00, 0xFC6200);
}
// Only a small step from the page, 0xFFFFFF on 0xF6F6F8 and 0x121212 on black, which is why panels
// and idle tiles also get an outline in line().
Color card() {
  return Color::dynamic(0xFFFFFF, 0x121212);
}
Color line() {
  return Color::dynamic(0xE2E2E6, 0x262626);
}
}  // namespace palette

// The frame stretches to the full width so that the title starts at the leading edge whatever the
// container's alignment. The paddings come after the frame and lie outside it, with more room
// above than below so that the title belongs to what follows.
Element heading(const std::string& title) {
  return Text(title)
      .font(Font::caption().weight(FontWeight::semibold))
      .tracking(1.2)
      .foregroundColor(dim())
      .frame(FlexFrame{.maxWidth = infinity, .alignment = Alignment::leading})
      .padding(Edges::top, 22)
      .padding(Edges::bottom, 8);
}

// The order of the modifiers makes the look. Padding and frame come before the background, so the
// card colour reaches 16 past the content and fills the width even when the content is narrow. The
// outline repeats the background's radius of 16 and has to change with it, or the corners no
// longer match.
Element panel(Elements content, double spacing) {
  return VStack(HorizontalAlignment::leading, spacing, std::move(content))
      .padding(16)
      .frame(FlexFrame{.maxWidth = infinity, .alignment = Alignment::leading})
      .background(card(), RoundedRectangle(16))
      .overlay(RoundedRectangle(16).stroke(line(), 1));
}

namespace {

// Gathers the cases that text layout has to cope with: the named fonts, weights, digits of equal
// width, several scripts, truncation and shrinking.
Element textStyles() {
  struct Style {
    const char* name;
    Font font;
  };
  std::vector<Style> styles = {
      {"Title", Font::title()},     {"Title 2", Font::title2()},     {"Title 3", Font::title3()},
      {"Body", Font::body()},       {"Callout", Font::callout()},    {"Footnote", Font::footnote()},
      {"Caption", Font::caption()}, {"Caption 2", Font::caption2()},
  };
  Elements rows;
  for (const auto& s : styles) rows.push_back(Text(s.name).font(s.font));
  rows.push_back(Text("Semibold 15 · Bold 16").font(Font::system(15, FontWeight::semibold)));
  // Digits of equal width keep a number from shifting sideways as its value changes.
  rows.push_back(Text("0123456789 %").font(Font::callout().weight(FontWeight::semibold).monospacedDigit()));
  rows.push_back(Text("mono 11: fn main() { 42 }").font(Font::system(11, FontWeight::regular, FontDesign::monospaced)));
  rows.push_back(Text("Grüße · 你好，世界 · こんにちは · 안녕하세요").font(Font::body()));
  // A right-to-left line with Arabic-Indic digits, which exercises shaping and direction as well
  // as the choice of font.
  rows.push_back(Text("مرحبا بك في أولفو تافرو — ١٢٣").font(Font::body()).textLanguage("ar"));
  // The first two texts hold the same two Han characters. Unicode gives Japanese and Chinese one
  // code for each, so only the language tag can tell the font choice which regional form to draw.
  // The third text adds emoji.
  rows.push_back(
      HStack(12, {Text("直 骨 (ja)").font(Font::body()).textLanguage("ja"),
                  Text("直 骨 (zh)").font(Font::body()).textLanguage("zh-Hans"), Text("🎉 👓 ✅").font(Font::body())}));
  // The fixed width leaves too little room for the long name on its single line. Cutting in the
  // middle keeps the start and the file extension readable.
  rows.push_back(Text("whisper-large-v3-turbo-encoder-model-quantized.onnx")
                     .font(Font::caption())
                     .lineLimit(1)
                     .truncationMode(TruncationMode::middle)
                     .frame(FixedFrame{.width = 220}));
  // Shrinking is allowed down to four fifths of the size, from 10 to 8 for example, before
  // anything is cut off. The full width gives the centred lines room to show their alignment.
  rows.push_back(Text("A long caption that wraps onto a second line and then shrinks before it is cut off at the end")
                     .font(Font::caption().weight(FontWeight::medium))
                     .lineLimit(2)
                     .minimumScaleFactor(0.8)
                     .multilineTextAlignment(TextAlignment::center)
                     .frame(FlexFrame{.maxWidth = infinity}));
  // The ink colour is set once on the inner stack and inherited, as none of the rows sets a colour
  // of its own.
  return panel({VStack(HorizontalAlignment::leading, 6, rows).foregroundColor(ink())});
}

// Every symbol with its name under it.
Element symbols() {
  Elements lines;
  Elements row;
  for (const auto& name : SymbolRegistry::names()) {
    // Each cell has the same fixed size, so the columns line up whatever the length of the name
    // beneath the symbol.
    row.push_back(VStack(4, {Image::system(name).font(Font::title3()).foregroundColor(accent()),
                             Text(name)
                                 .font(Font::system(7))
                                 .foregroundColor(dim())
                                 .lineLimit(2)
                                 .multilineTextAlignment(TextAlignment::center)})
                      .frame(FixedFrame{.width = 78, .height = 52}));
    // Four cells of 78 with three gaps of 4 are 324 wide; a fifth would add 82. With 10 names, two
    // full lines are added here and the last 2 cells wait in row.
    if (row.size() == 4) {
      lines.push_back(HStack(4, row));
      row.clear();
    }
  }
  // Adds the last one to three cells. When the number of names is a multiple of four, row is empty
  // and no blank line appears.
  if (!row.empty()) lines.push_back(HStack(4, row));
  return panel(lines, 6);
}

// The shape with PROBE_ID is filled with the plain accent colour, without opacity or outline, so
// that its pixels can be compared with probeColor(). Keep the two in step when changing either.
Element shapes() {
  return panel({HStack(12, {
                               Rectangle().fill(accent()).frame(48, 48),
                               RoundedRectangle(16).fill(accent()).frame(48, 48).id(Gallery::PROBE_ID),
                               Capsule().fill(accent().opacity(0.5)).frame(64, 32),
                               Circle().stroke(ink(), 2).frame(40, 40),
                               RoundedRectangle(12).strokeBorder(dim(), 3).frame(48, 48),
                           })});
}

Element stacks() {
  // The icon's fixed width makes the texts of such rows start at the same place whatever the
  // symbol, and the spacer pushes the chevron to the far edge.
  Element row = HStack(
      VerticalAlignment::center, 12,
      {
          Image::system("gearshape").foregroundColor(accent()).frame(FixedFrame{.width = 24}),
          VStack(HorizontalAlignment::leading, 2,
                 {Text("A row").foregroundColor(ink()),
                  Text("with a subtitle").font(Font::caption()).foregroundColor(dim())}),
          Spacer(),
          Image::system("chevron.right").font(Font::footnote().weight(FontWeight::semibold)).foregroundColor(dim()),
      });
  // The sizes 14 and 20 differ on purpose: aligned on the first baseline both texts stand on one
  // line, while centring would lift the smaller one off it.
  Element baseline =
      HStack(VerticalAlignment::firstTextBaseline, 12,
             {Text("Key").font(Font::system(14)).foregroundColor(dim()), Spacer(8),
              Text("Value on the first baseline").font(Font::system(20, FontWeight::medium)).foregroundColor(ink())});
  // The layers go from back to front: a disc of 72, a ring of 48 and the mark at 28. Template
  // rendering uses the picture only as a mask, so the mark appears in the accent colour and not in
  // the dark grey of its file.
  Element overlay = ZStack({
      Circle().fill(accent().opacity(0.2)).frame(72, 72),
      Circle().stroke(accent(), 2).frame(48, 48),
      Image("gallery_mark")
          .resizable()
          .renderingMode(RenderingMode::asTemplate)
          .scaledToFit()
          .frame(28, 28)
          .foregroundColor(accent()),
  });
  return panel({row, Divider(), baseline, overlay}, 14);
}

// Shows the palette's colours except page(), along with three status colours that are defined only
// in this list.
Element colours() {
  std::vector<std::pair<const char*, Color>> pairs = {
      {"ink", ink()},
      {"dim", dim()},
      {"accent", accent()},
      {"card", card()},
      {"line", line()},
      {"good", Color::dynamic(0x1E8E2C, 0x29AA36)},
      {"warn", Color::dynamic(0xB77F00, 0xFFB300)},
      {"bad", Color::dynamic(0xD93A3A, 0xFF6B6B)},
  };
  Elements cells;
  for (const auto& [name, c] : pairs) {
    // The outline is needed for the "card" swatch, which has the same colour as the panel behind
    // it and would otherwise vanish.
    cells.push_back(VStack(4, {RoundedRectangle(8).fill(c).overlay(RoundedRectangle(8).stroke(line(), 1)).frame(34, 34),
                               Text(name).font(Font::caption2()).foregroundColor(dim())}));
  }
  return panel({HStack(5, cells)});
}

}  // namespace

// A button face that shrinks while held, as the app's tiles and rows do.
struct Squeeze final : ButtonStyle {
  // Tying the animation to isPressed makes the spring run when a press starts or ends and not on
  // other changes. At 0.96 a tile 86 high is drawn about 82.6 high.
  Element makeBody(const ButtonStyleConfiguration& c) const override {
    return c.label.scaleEffect(c.isPressed ? 0.96 : 1).animation(Animation::spring(0.2, 0), c.isPressed);
  }
};

// The symbol's fixed height keeps the captions of neighbouring tiles level, and the unlimited
// width lets tiles in one row share it. An active tile swaps ink for a colour that reads on the
// accent, white in light and nearly black in dark. Its outline turns clear instead of being left
// out, so both states have the same structure.
Element tile(const std::string& symbol, const std::string& label, bool active) {
  return VStack(8, {Image::system(symbol).font(Font::title2()).frame(FixedFrame{.height = 36}),
                    Text(label).font(Font::caption().weight(FontWeight::medium))})
      .foregroundColor(active ? Color::dynamic(0xFFFFFF, 0x1A1500) : ink())
      .frame(FlexFrame{.maxWidth = infinity, .minHeight = 86})
      .background(active ? accent() : card(), RoundedRectangle(16))
      .overlay(RoundedRectangle(16).stroke(active ? Color::clear() : line(), 1));
}

// Something busy behind the material, so its blur shows.
Element stripes() {
  Elements bars;
  // Even bars are blue and odd ones take the accent, six of each. They have no width of their own
  // and divide what the text in front of them takes up.
  for (int i = 0; i < 12; ++i) bars.push_back(Rectangle().fill(i % 2 ? accent() : Color::dynamic(0x1F7AE0, 0x4DA3FF)));
  return HStack(0, bars).clipShape(Capsule());
}

// The toggles, the picker and the slider work on the Gallery's own state through bindings, so
// their values outlast the elements built here. The percentage reads the same brightness as the
// slider and drops any fraction, 62.9 showing as 62%. The buttons have empty actions and are there
// for their looks.
Element controlsPanel(const Gallery& g) {
  // The checkmark on "High" matches the fixed text on the menu's face; choosing an item changes
  // neither.
  Elements menuItems = {Button("Low", [] {}), Button(Label("High", "checkmark"), [] {})};
  return panel(
             {
                 HStack(16, {Button("Default", [] {}), Button("Delete", ButtonRole::destructive, [] {}),
                             Button("Disabled", [] {}).disabled(true)}),
                 Toggle("Automatic brightness", g.autoBright.binding()).foregroundColor(ink()),
                 Toggle("Share location", g.shareLocation.binding()).foregroundColor(ink()),
                 SegmentedPicker("Run on", g.runOn.binding(),
                                 {{"Auto", std::string("auto")},
                                  {"Glasses", std::string("glasses")},
                                  {"Phone", std::string("phone")}}),
                 HStack(12, {Text("Brightness").foregroundColor(ink()), Spacer(),
                             Text(std::to_string(int(*g.brightness)) + "%")
                                 .font(Font::callout().weight(FontWeight::semibold).monospacedDigit())
                                 .foregroundColor(dim())}),
                 Slider(g.brightness.binding(), 0, 100, 1),
                 HStack(16,
                        {ProgressView(), ProgressView(0.35).frame(FixedFrame{.width = 160}),
                         Menu(menuItems,
                              HStack(4, {Text("High"), Image::system("chevron.up.chevron.down").font(Font::caption2())})
                                  .font(Font::system(14, FontWeight::medium))
                                  .foregroundColor(accent())
                                  .padding(Edges::horizontal, 12)
                                  .padding(Edges::vertical, 7)
                                  .background(Color::dynamic(0xEDEDF0, 0x1C1C1C), Capsule()))}),
                 HStack(10, {Button([] {}, tile("square.and.arrow.up", "Cast", false)).buttonStyle(Squeeze()),
                             Button([] {}, tile("stop.fill", "Stop", true)).buttonStyle(Squeeze())}),
                 Text("Blurred, translucent")
                     .font(Font::callout().weight(FontWeight::semibold))
                     .foregroundColor(ink())
                     .padding(Edges::horizontal, 14)
                     .padding(Edges::vertical, 9)
                     .background(Material::ultraThin, Capsule())
                     .padding(8)
                     .background(stripes()),
             },
             14)
      .tint(accent());
}

// An unpinned row ends in an empty Element, which gives both arms of the choice the same type and
// leaves nothing to see. The fixed height bounds the list, which stands in the middle of a longer
// page.
Element listSection() {
  auto row = [](const std::string& name, bool pinned) {
    return Button([] {},
                  HStack({Image::system("eyeglasses").foregroundColor(accent()), Text(name).foregroundColor(ink()),
                          Spacer(), pinned ? Image::system("checkmark").foregroundColor(accent()) : Element()}));
  };
  return List({Section("Pick your glasses in the list", {row("Ulvo One", true), row("Ulvo Two", false)}),
               Section({Button("Unbind glasses", ButtonRole::destructive, [] {})})})
      .frame(FixedFrame{.height = 250});
}

// Has to return the fill of the shape that carries PROBE_ID.
Color Gallery::probeColor() {
  return accent();
}
// The colour that body() puts behind everything, for comparison with an empty part of the page.
Color Gallery::pageColor() {
  return page();
}

Element Gallery::body() const {
  // The whole column is inset by 16 on both sides. The list takes a padding of -16 to cancel that
  // and reach the edges, so the two numbers have to change together.
  Element sheet = VStack(HorizontalAlignment::leading, 0,
                         {
                             Text("Components").font(Font::system(26)).foregroundColor(ink()).padding(Edges::top, 8),
                             heading("TEXT STYLES"),
                             textStyles(),
                             heading("SYMBOLS"),
                             symbols(),
                             heading("CONTROLS"),
                             controlsPanel(*this),
                             heading("A LIST"),
                             listSection().padding(Edges::horizontal, -16),
                             heading("SHAPES"),
                             shapes(),
                             heading("STACKS"),
                             stacks(),
                             heading("COLOURS"),
                             colours(),
                             Spacer(24),
                         })
                      .padding(Edges::horizontal, 16);
  // Without scrolls the page is laid out directly, with no scroll view around it. The explicit
  // Element gives both arms one type, and the background goes on afterwards, so it covers either
  // form and doesn't scroll away.
  Element content = scrolls ? Element(ScrollView(sheet)) : sheet;
  return content.background(pageColor());
}

// ---- the showcase ----

Element Showcase::controls() const {
  // The handlers capture this, so the Showcase has to outlive the elements made from it. They can
  // assign from a const method because the members are state handles. An empty toast is shown as a
  // single space, which holds the line's height so that the layout doesn't jump when a message
  // appears.
  return ScrollView(VStack(HorizontalAlignment::leading, 0,
                           {
                               heading("THE DISPLAY"),
                               panel({Toggle("Automatic brightness", autoBright.binding()).foregroundColor(ink()),
                                      HStack({Text("Volume").foregroundColor(ink()), Spacer(),
                                              Text(std::to_string(int(*volume)) + "%").foregroundColor(dim())}),
                                      Slider(volume.binding(), 0, 100, 1,
                                             [this](bool editing) {
                                               // Writes the message only when an edit ends: a drag
                                               // from 20 to 60 reports "volume 60" once, while the
                                               // percentage above reads the volume itself.
                                               if (!editing) toast = "volume " + std::to_string(int(*volume));
                                             }),
                                      SegmentedPicker("", runOn.binding(),
                                                      {{"Auto", std::string("auto")},
                                                       {"Glasses", std::string("glasses")},
                                                       {"Phone", std::string("phone")}})}),
                               heading("SCREENS"),
                               panel({NavigationLink(1, Text("Push a screen").foregroundColor(accent())),
                                      Button("Present a sheet", [this] { sheet = true; }),
                                      Button("Ask in an alert", [this] { alert = true; })}),
                               Text(toast->empty() ? " " : *toast)
                                   .font(Font::footnote())
                                   .foregroundColor(dim())
                                   .padding(Edges::top, 12),
                           })
                        .padding(Edges::horizontal, 16))
      .background(page())
      .navigationTitle("Controls");
}

// The trailing spacer keeps the content at the top. The background comes after fullSize, so it
// covers the screen and not just the text.
Element Showcase::pushed() const {
  return VStack(HorizontalAlignment::leading, 12,
                {Text("A pushed screen").font(Font::system(26)).foregroundColor(ink()),
                 Text("The screen beneath has disappeared and keeps its state; back, or a swipe from the left edge, "
                      "brings it again.")
                     .foregroundColor(dim()),
                 panel({HStack({ProgressView(), Text("Working").foregroundColor(ink())})}), Spacer()})
      .padding(16)
      .fullSize(Alignment::topLeading)
      .background(page())
      .navigationTitle("Pushed");
}

// The sheet brings its own navigation stack, which gives the title and the toolbar a place to
// appear. Close sets the same state that body() presents the sheet from, so clearing it is what
// dismisses the sheet.
Element Showcase::pairSheet() const {
  // Builds the same row as listSection(); a change of its look has to be made in both.
  auto row = [](const std::string& name, bool pinned) {
    return Button([] {},
                  HStack({Image::system("eyeglasses").foregroundColor(accent()), Text(name).foregroundColor(ink()),
                          Spacer(), pinned ? Image::system("checkmark").foregroundColor(accent()) : Element()}));
  };
  return NavigationStack(
      List({Section("Pick your glasses in the list", {row("Ulvo One", true), row("Ulvo Two", false)}),
            Section({Button("Unbind glasses", ButtonRole::destructive, [] {})})})
          .navigationTitle("Find my glasses")
          .navigationBarTitleDisplayMode(TitleDisplayMode::inlined)
          .toolbar({ToolbarItem{ToolbarPlacement::cancellationAction, Button("Close", [this] { sheet = false; })}}));
}

// Presentation follows state: the buttons in controls() set sheet or alert to true, and the
// bindings passed here react to it. The link there carries the int 1, which the destination for
// int answers with pushed() without looking at the number; a link with another type of value would
// need a destination of its own.
Element Showcase::body() const {
  // The tint goes on the outside, so what is presented takes it too.
  return NavigationStack(path.binding(), controls().navigationDestination<int>([this](const int&) { return pushed(); }))
      .sheet(sheet.binding(), [this] { return pairSheet(); })
      .alert("Restart the glasses?", alert.binding(),
             {Button("Restart", ButtonRole::destructive, [this] { toast = "restarting"; }),
              Button("Cancel", ButtonRole::cancel, [] {})},
             std::string("They start again in a minute."))
      .tint(accent());
}

// Returns whether the picture was written, replacing an earlier one of that name.
bool writeSampleAsset(const std::filesystem::path& folder) {
  // A 64 × 64 pixel mark at density 2 (32 points): a ring with a dot, opaque where it draws.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  // A failed surface or context in cairo stays in an error state and ignores drawing, so the steps
  // need no checks of their own and the failure shows up when the file is written.
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 1);
  cairo_set_line_width(cr, 8);
  cairo_arc(cr, 32, 32, 24, 0, 2 * M_PI);
  // Stroking also clears the path. If the path were kept, the fill below would take in the ring's
  // circle and turn the mark into a solid disc.
  cairo_stroke(cr);
  cairo_arc(cr, 32, 32, 8, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::error_code ec;
  // The error code form doesn't throw, and ec needs no look: without the folder the write below
  // fails and the result is false.
  std::filesystem::create_directories(folder, ec);
  // The "@2x" in the file name carries the density; elements ask for the picture as
  // "gallery_mark", without it.
  bool ok = cairo_surface_write_to_png(s, (folder / "gallery_mark@2x.png").c_str()) == CAIRO_STATUS_SUCCESS;
  // The surface is released only after the write. The context held a reference of its own, so
  // destroying that earlier left the surface alive.
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace tavro::gallery
