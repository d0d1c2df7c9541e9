#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/UI/Tree/Element.h"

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
  // The picture, or none when there is no such asset or file (or it cannot be decoded).
  static std::optional<Image> named(const std::string& assetName);
  static std::optional<Image> fromFile(const std::filesystem::path& path);
  // The path of a resource file of the app ("tour/tour_touchpad.png"), or none when the
  // resources hold no such file.
  static std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& type,
                                                           const std::string& subdirectory = {});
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
