#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <cairo.h>

#include "Platform/UI/Geometry.h"

namespace tavro::ui {

// A decoded picture and its size in points.
class LoadedImage {
 public:
  LoadedImage(cairo_surface_t* surface, double density);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  cairo_surface_t* surface() const { return surface_; }
  Size size() const { return size_; }
  double density() const { return density_; }

 private:
  cairo_surface_t* surface_;
  Size size_;
  double density_;
};

// The app's picture assets: PNG files in resources/images (ULVO_RESOURCES/images when that is
// set), named "<name>.png", "<name>@2x.png" or "<name>@3x.png"; the densest file wins and its
// size in points is its pixel size divided by the density. Decoded once, then shared.
class ImageAssets {
 public:
  static ImageAssets& shared();

  // The asset of that name, or null (logged once) when there is none.
  std::shared_ptr<const LoadedImage> named(const std::string& name);
  // A PNG file anywhere (the file's own density is 1), or null.
  std::shared_ptr<const LoadedImage> file(const std::filesystem::path& path);

  std::filesystem::path folder() const;
  // Tests: look in another folder (empty: back to the default) and forget what was loaded.
  void setFolder(const std::filesystem::path& folder);

 private:
  std::filesystem::path folderLocked() const;

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  std::map<std::string, std::shared_ptr<const LoadedImage>> cache_;
};

}  // namespace tavro::ui
