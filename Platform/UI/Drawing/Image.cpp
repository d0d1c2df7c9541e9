/*
 * Turns pictures and system symbols into elements. An image looks its picture up while it is being
 * created and shares the result with an element that measures and draws it; a modifier copies that
 * source into a new image, so nothing is looked up again. Symbols take another path: a registered
 * picture first, otherwise a glyph set as text. Both picture elements scale the Cairo context to
 * picture pixels before the loaded picture draws itself.
 */
#include "Platform/UI/Drawing/Image.h"

#include <algorithm>

#include "Platform/Storage/AppPaths.h"
#include "Platform/UI/Controls/TextElement.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Drawing/SymbolRegistry.h"
#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

class ImageElement final : public ElementImpl {
 public:
  explicit ImageElement(Image::Source source) : source_(std::move(source)) {}
  Role role() const override { return Role::image; }
  std::string text() const override { return {}; }
  // Empty for a picture that came from a file path, since only the asset name is used.
  std::string accessibilityLabel() const override { return source_.asset; }

  Size measure(Node&, Proposal p) const override {
    Size own = source_.image ? source_.image->size() : Size{};
    if (!source_.resizable) return own;
    // Each axis follows the proposal by itself, so proportions may change: a 40 by 20 picture
    // proposed a width of 100 and no height measures 100 by 20.
    return {p.width.value_or(own.width), p.height.value_or(own.height)};
  }

  void draw(Node& node, DrawContext& ctx) const override {
    if (!source_.image) return;
    Rect r = node.shownFrame();
    Size own = source_.image->size();
    // An empty picture would divide by zero below, and a zero scale would put the Cairo context
    // into an error state.
    if (r.width <= 0 || r.height <= 0 || own.width <= 0 || own.height <= 0) return;
    cairo_t* cr = ctx.cr;
    cairo_save(cr);
    cairo_translate(cr, r.x, r.y);
    // The loaded picture draws one pixel per user unit, while its size is in points, hence the
    // density. A 60-pixel picture of density 3 is 20 points wide; in a 40-point frame the scale is
    // 40 / 20 / 3 = 0.667, and 60 pixels cover 40 points.
    cairo_scale(cr, r.width / own.width / source_.image->density(), r.height / own.height / source_.image->density());
    const bool asMask = source_.mode == RenderingMode::asTemplate;
    // A mask is filled with the source already set on the context, so the colour must be set
    // before the draw call.
    if (asMask) ctx.setSource(node.env().foregroundOrPrimary());
    source_.image->draw(cr, asMask);
    cairo_restore(cr);
  }

 private:
  Image::Source source_;
};

// A symbol the icon font has no glyph of, drawn by a picture of the app's own in the place and
// size of a glyph: a square as wide and high as the font's line (its ascent is its whole height),
// the picture's shape in the text's colour.
struct SymbolPictureData final : NodeData {
  bool colorReady = false;
  Animated<Color> color;
};

class SymbolPictureElement final : public ElementImpl {
 public:
  SymbolPictureElement(std::string name, std::shared_ptr<const LoadedImage> picture)
      : name_(std::move(name)), picture_(std::move(picture)) {}
  Role role() const override { return Role::symbol; }
  std::string symbolName() const override { return name_; }
  void build(Node& node) const override {
    auto& d = node.data<SymbolPictureData>();
    animateTo(node, d.color, d.colorReady, node.env().foregroundOrPrimary());
  }
  Size measure(Node& node, Proposal) const override {
    const double side = side_(node);
    return {side, side};
  }
  std::optional<double> firstBaseline(Node& node, Proposal) const override { return side_(node); }
  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<SymbolPictureData>();
    // Asks for another frame while the colour is still changing; without it the change could stop
    // partway.
    if (d.color.isRunning(ctx.now)) ctx.keepAnimating();
    const Rect r = node.shownFrame();
    const Size own = picture_->size();
    if (r.width <= 0 || r.height <= 0 || own.width <= 0 || own.height <= 0) return;
    // The square takes the shorter side and is centred: in a 30 by 20 frame it is 20 wide and
    // starts 5 points in. A picture that is not square is stretched to fill it.
    const double side = std::min(r.width, r.height);
    cairo_t* cr = ctx.cr;
    cairo_save(cr);
    cairo_translate(cr, r.midX() - side / 2, r.midY() - side / 2);
    cairo_scale(cr, side / own.width / picture_->density(), side / own.height / picture_->density());
    ctx.setSource(d.color.at(ctx.now));
    picture_->draw(cr, true);
    cairo_restore(cr);
  }

 private:
  static double side_(const Node& node) { return node.env().font.pointSize() * TextElement::SYMBOL_SCALE; }
  std::string name_;
  std::shared_ptr<const LoadedImage> picture_;
};

Image::Source resolved(Image::Source s) {
  // A failed lookup leaves the image null; such a source still makes a valid element, which
  // measures zero unless resizable and draws nothing.
  s.image = s.asset.empty() ? ImageAssets::shared().file(s.path) : ImageAssets::shared().named(s.asset);
  return s;
}

}  // namespace

Image::Image(std::string assetName)
    : Image(resolved(Source{std::move(assetName), {}, false, RenderingMode::original, nullptr})) {}

// The base is initialised before the member, so the element gets its copy of the source before the
// original is moved away.
Image::Image(Source source) : Element(std::make_shared<ImageElement>(source)), source_(std::move(source)) {}

Image Image::file(std::filesystem::path path) {
  return Image(resolved(Source{{}, std::move(path), false, RenderingMode::original, nullptr}));
}

std::optional<Image> Image::named(const std::string& assetName) {
  Image i(assetName);
  if (!i.source_.image) return std::nullopt;
  return i;
}

std::optional<Image> Image::fromFile(const std::filesystem::path& path) {
  Image i = file(path);
  if (!i.source_.image) return std::nullopt;
  return i;
}

std::optional<std::filesystem::path> Image::resourcePath(const std::string& name, const std::string& type,
                                                         const std::string& subdirectory) {
  // Names and folders are the app's own words, never paths: nothing outside the resources is
  // reachable through them.
  auto plain = [](const std::string& s) {
    // Two dots in a row are refused anywhere, even inside a name such as "a..b". An empty string
    // passes, which is why the name is checked for that separately.
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos;
  };
  if (name.empty() || !plain(name) || !plain(type) || !plain(subdirectory)) return std::nullopt;
  std::filesystem::path p = AppPaths::resources();
  if (!subdirectory.empty()) p /= subdirectory;
  // An empty type adds no dot. Name "tour_touchpad", type "png" and subdirectory "tour" give
  // tour/tour_touchpad.png under the resources.
  p /= type.empty() ? name : name + "." + type;
  std::error_code ec;
  // The error code overload reports a failed check as false instead of throwing, so it ends as no
  // path.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

Image Image::resizable() const {
  Source s = source_;
  s.resizable = true;
  return Image(s);
}

Image Image::renderingMode(RenderingMode mode) const {
  Source s = source_;
  s.mode = mode;
  return Image(s);
}

Element Image::system(const std::string& symbolName) {
  // A registered picture that fails to load falls through to the glyph. With no glyph either, the
  // element holds empty text but keeps the symbol's name, and the warning is logged once.
  if (auto asset = SymbolRegistry::picture(symbolName)) {
    if (auto picture = ImageAssets::shared().symbol(*asset)) {
      return Element(std::make_shared<SymbolPictureElement>(symbolName, std::move(picture)));
    }
  }
  auto cp = SymbolRegistry::codepoint(symbolName);
  if (!cp) uiLogOnce(LogLevel::warning, "no symbol named \"" + symbolName + "\"");
  return Element(std::make_shared<TextElement>(cp ? SymbolRegistry::glyph(*cp) : std::string(), true, symbolName));
}

}  // namespace tavro::ui
