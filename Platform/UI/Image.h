#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/UI/Element.h"

namespace tavro::ui {

class LoadedImage;

enum class RenderingMode {
  original,
  // Only the picture's shape counts: it is filled with the foreground colour.
  asTemplate,
};

// A picture: an app asset by name or a PNG file. At its own size unless made resizable, when it
// stretches to its frame (combine with `scaledToFit()` to keep its proportions).
class Image : public Element {
 public:
  explicit Image(std::string assetName);
  static Image file(std::filesystem::path path);
  // A system symbol by name, drawn as a glyph of the icon font at the size of the current font.
  static Element system(const std::string& symbolName);

  Image resizable() const;
  Image renderingMode(RenderingMode mode) const;

  struct Source {
    std::string asset;
    std::filesystem::path path;
    bool resizable = false;
    RenderingMode mode = RenderingMode::original;
    // Looked up once when the image is named; the modifiers pass it on.
    std::shared_ptr<const LoadedImage> image;
  };

 private:
  explicit Image(Source source);
  Source source_;
};

}  // namespace tavro::ui
