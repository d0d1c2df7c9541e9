#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cairo.h>

#include "Platform/UI/Layout/Geometry.h"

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

  // Draws the picture with its top-left corner at the user-space origin and one of its pixels one
  // user unit wide (the caller translates and scales), filtered as Cairo's "good" filter does: as
  // the source (`asMask` false), or as the mask of the source already set.
  //
  // Filtering a picture down is the costly part of drawing it, so a picture drawn again at the same
  // size and the same fraction of a device pixel is copied from a filtered copy kept from before.
  // Only where that copy gives the very pixels filtering in place gives: the transform scales
  // without turning, the device offset is whole, and the device-to-picture scale is exact in
  // Pixman's 16.16 fixed point (Pixman steps through positions in that fixed point, so an inexact
  // step makes rounding depend on where on the surface the picture lies). Anything else, and a
  // placement seen for the first time (a picture on its way somewhere), is filtered in place.
  void draw(cairo_t* cr, bool asMask) const;
  // How many filtered copies it keeps now (tests).
  std::size_t filteredCopies() const;

 private:
  // A placement: device pixels per picture pixel, and where the picture's corner falls within a
  // device pixel. `surface` is its filtered copy, null until the placement comes a second time.
  struct Filtered {
    double sx = 0, sy = 0, fx = 0, fy = 0;
    int margin = 0;
    cairo_surface_t* surface = nullptr;
  };
  static constexpr std::size_t KEPT_PLACEMENTS = 4;

  void drawInPlace(cairo_t* cr, bool asMask) const;
  // The filtered copy for a placement (a new reference), or null when it is to be filtered in place.
  cairo_surface_t* filteredFor(double sx, double sy, double fx, double fy, int& margin) const;

  cairo_surface_t* surface_;
  Size size_;
  double density_;
  mutable std::mutex filteredMutex_;
  mutable std::vector<Filtered> filtered_;  // the most recent first
};

// The app's picture assets: PNG files in resources/images (ULVO_RESOURCES/images when that is
// set), named "<name>.png", "<name>@2x.png" or "<name>@3x.png"; the densest file wins and its
// size in points is its pixel size divided by the density. Decoded once, then shared.
class ImageAssets {
 public:
  static ImageAssets& shared();

  // The asset of that name, or null (logged once) when there is none.
  std::shared_ptr<const LoadedImage> named(const std::string& name);
  // A picture that draws a system symbol: from the resources' own images folder whatever folder
  // the assets were pointed at, as symbols belong to the platform, not to the app's assets.
  std::shared_ptr<const LoadedImage> symbol(const std::string& name);
  // A PNG file anywhere (the file's own density is 1), or null.
  std::shared_ptr<const LoadedImage> file(const std::filesystem::path& path);

  std::filesystem::path folder() const;
  // Tests: look in another folder (empty: back to the default) and forget what was loaded.
  void setFolder(const std::filesystem::path& folder);

 private:
  std::filesystem::path folderLocked() const;
  std::shared_ptr<const LoadedImage> load(const std::string& name, bool ownFolder);

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  std::map<std::string, std::shared_ptr<const LoadedImage>> cache_;
};

}  // namespace tavro::ui
