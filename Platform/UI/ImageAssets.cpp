/*
 * Finds PNG pictures by asset name or by path, decodes them and shares the results through one
 * cache. A lookup checks the cache under the mutex, reads the disk with the mutex released, then
 * locks again to store what it found, so two threads may decode the same picture and the later
 * result stays cached.
 */
#include "Platform/UI/ImageAssets.h"

#include "Platform/Storage/AppPaths.h"
#include "Platform/UI/UiLog.h"

namespace tavro::ui {

namespace fs = std::filesystem;

namespace {

cairo_surface_t* readPng(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns an error surface rather than null, and that too has to be destroyed.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

}  // namespace

// Takes over the surface, which the destructor releases. At density 3, 180 pixels make 60 points.
LoadedImage::LoadedImage(cairo_surface_t* surface, double density)
    : surface_(surface),
      size_{cairo_image_surface_get_width(surface) / density, cairo_image_surface_get_height(surface) / density},
      density_(density) {}

LoadedImage::~LoadedImage() {
  cairo_surface_destroy(surface_);
}

ImageAssets& ImageAssets::shared() {
  static ImageAssets* assets = new ImageAssets();  // lives for the process
  return *assets;
}

fs::path ImageAssets::folder() const {
  std::lock_guard lock(mutex_);
  return folderLocked();
}

// The caller must hold mutex_. It is not recursive, so code already under the lock calls this and
// not folder().
fs::path ImageAssets::folderLocked() const {
  return folder_.empty() ? AppPaths::resources() / "images" : folder_;
}

void ImageAssets::setFolder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  folder_ = folder;
  // Keys do not contain the folder, so old entries would answer for the new one.
  cache_.clear();
}

std::shared_ptr<const LoadedImage> ImageAssets::named(const std::string& name) {
  // Names are asset names, never paths: nothing outside the folder can be reached through one.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    uiLogOnce(LogLevel::warning, "not an image asset name: \"" + name + "\"");
    return nullptr;
  }
  const std::string key = "asset:" + name;
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    dir = folderLocked();
  }
  std::shared_ptr<const LoadedImage> image;
  for (int density = 3; density >= 1 && !image; --density) {
    std::string file = density == 1 ? name + ".png" : name + "@" + std::to_string(density) + "x.png";
    if (cairo_surface_t* s = readPng(dir / file)) image = std::make_shared<LoadedImage>(s, density);
  }
  if (!image) uiLogOnce(LogLevel::warning, "no image asset \"" + name + "\" in " + dir.string());
  std::lock_guard lock(mutex_);
  // A null result is cached as well: a missing asset is not searched for again until setFolder
  // clears the cache.
  cache_[key] = image;
  return image;
}

std::shared_ptr<const LoadedImage> ImageAssets::file(const fs::path& path) {
  const std::string key = "file:" + path.string();
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  std::shared_ptr<const LoadedImage> image;
  if (cairo_surface_t* s = readPng(path)) image = std::make_shared<LoadedImage>(s, 1);
  if (!image) uiLogOnce(LogLevel::warning, "cannot read the picture " + path.string());
  std::lock_guard lock(mutex_);
  cache_[key] = image;
  return image;
}

}  // namespace tavro::ui
