#include "Platform/UI/Drawing/ImageAssets.h"

#include <algorithm>
#include <cmath>

#include "Platform/Storage/AppPaths.h"
#include "Platform/UI/Hosts/UiLog.h"

namespace tavro::ui {

namespace fs = std::filesystem;

namespace {

cairo_surface_t* readPng(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

// Whether Pixman's 16.16 fixed point holds the step from one device pixel to the next in the
// picture, 1 / scale, exactly.
bool exactStep(double scale) {
  if (!(scale > 0)) return false;
  const double step = 65536 / scale;
  return step < 2147483647.0 && std::abs(step - std::round(step)) < 1e-6;
}

bool whole(double v) {
  return std::isfinite(v) && v == std::floor(v);
}

// The largest filtered copy kept, in pixels.
constexpr double MOST_FILTERED_PIXELS = 4096.0 * 4096.0;

}  // namespace

LoadedImage::LoadedImage(cairo_surface_t* surface, double density)
    : surface_(surface),
      size_{cairo_image_surface_get_width(surface) / density, cairo_image_surface_get_height(surface) / density},
      density_(density) {}

LoadedImage::~LoadedImage() {
  for (Filtered& f : filtered_) {
    if (f.surface) cairo_surface_destroy(f.surface);
  }
  cairo_surface_destroy(surface_);
}

namespace {
// Paints the pattern as the source, or as the mask of the source already set; then lets it go.
void paintPattern(cairo_t* cr, cairo_pattern_t* pattern, bool asMask) {
  if (asMask) {
    cairo_mask(cr, pattern);
  } else {
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
  }
  cairo_pattern_destroy(pattern);
}
}  // namespace

void LoadedImage::drawInPlace(cairo_t* cr, bool asMask) const {
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface_);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  paintPattern(cr, pattern, asMask);
}

void LoadedImage::draw(cairo_t* cr, bool asMask) const {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double dsx = 1, dsy = 1, dox = 0, doy = 0;
  cairo_surface_t* target = cairo_get_group_target(cr);
  cairo_surface_get_device_scale(target, &dsx, &dsy);
  cairo_surface_get_device_offset(target, &dox, &doy);
  // Device pixels per picture pixel, and where the picture's corner lies in device pixels.
  const double sx = m.xx * dsx;
  const double sy = m.yy * dsy;
  const double tx = m.x0 * dsx + dox;
  const double ty = m.y0 * dsy + doy;
  // A copy is pixels: only a target of pixels (not one that records drawing) may take it.
  const bool copyable = cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE && m.xy == 0 && m.yx == 0 &&
                        std::isfinite(tx) && std::isfinite(ty) && whole(dox) && whole(doy) && exactStep(sx) &&
                        exactStep(sy) &&
                        // Unscaled on whole pixels Cairo copies the picture as it is.
                        !(sx == 1 && sy == 1 && whole(tx) && whole(ty));
  const int width = cairo_image_surface_get_width(surface_);
  const int height = cairo_image_surface_get_height(surface_);
  if (!copyable || width * sx * height * sy > MOST_FILTERED_PIXELS) {
    drawInPlace(cr, asMask);
    return;
  }
  const double ix = std::floor(tx);
  const double iy = std::floor(ty);
  int margin = 0;
  cairo_surface_t* copy = filteredFor(sx, sy, tx - ix, ty - iy, margin);
  if (!copy) {
    drawInPlace(cr, asMask);
    return;
  }
  // One user unit is one device pixel; the copy lies on whole pixels and is taken as it is.
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_scale(cr, 1 / dsx, 1 / dsy);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(copy);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  cairo_matrix_t place;
  cairo_matrix_init_translate(&place, margin + dox - ix, margin + doy - iy);
  cairo_pattern_set_matrix(pattern, &place);
  paintPattern(cr, pattern, asMask);
  cairo_restore(cr);
  cairo_surface_destroy(copy);
}

std::size_t LoadedImage::filteredCopies() const {
  std::lock_guard lock(filteredMutex_);
  return std::size_t(std::count_if(filtered_.begin(), filtered_.end(), [](const Filtered& f) { return f.surface; }));
}

cairo_surface_t* LoadedImage::filteredFor(double sx, double sy, double fx, double fy, int& margin) const {
  std::lock_guard lock(filteredMutex_);
  auto it = std::find_if(filtered_.begin(), filtered_.end(),
                         [&](const Filtered& f) { return f.sx == sx && f.sy == sy && f.fx == fx && f.fy == fy; });
  if (it == filtered_.end()) {
    if (filtered_.size() >= KEPT_PLACEMENTS) {
      if (filtered_.back().surface) cairo_surface_destroy(filtered_.back().surface);
      filtered_.pop_back();
    }
    filtered_.insert(filtered_.begin(), Filtered{sx, sy, fx, fy, 0, nullptr});
    return nullptr;
  }
  std::rotate(filtered_.begin(), it, it + 1);
  Filtered& f = filtered_.front();
  if (!f.surface) {
    // Room on every side for what the filter spreads beyond the picture's edge: under a pixel
    // going down, a picture pixel going up.
    const int spread = 2 + int(std::ceil(std::max(sx, sy)));
    const int w = int(std::ceil(fx + cairo_image_surface_get_width(surface_) * sx)) + 2 * spread;
    const int h = int(std::ceil(fy + cairo_image_surface_get_height(surface_) * sy)) + 2 * spread;
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(copy);
      return nullptr;
    }
    cairo_t* cr = cairo_create(copy);
    cairo_translate(cr, spread + fx, spread + fy);
    cairo_scale(cr, sx, sy);
    drawInPlace(cr, false);
    cairo_destroy(cr);
    cairo_surface_flush(copy);
    f.surface = copy;
    f.margin = spread;
  }
  margin = f.margin;
  return cairo_surface_reference(f.surface);
}

ImageAssets& ImageAssets::shared() {
  static ImageAssets* assets = new ImageAssets();  // lives for the process
  return *assets;
}

fs::path ImageAssets::folder() const {
  std::lock_guard lock(mutex_);
  return folderLocked();
}

fs::path ImageAssets::folderLocked() const {
  return folder_.empty() ? AppPaths::resources() / "images" : folder_;
}

void ImageAssets::setFolder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  folder_ = folder;
  cache_.clear();
}

std::shared_ptr<const LoadedImage> ImageAssets::named(const std::string& name) {
  return load(name, false);
}

std::shared_ptr<const LoadedImage> ImageAssets::symbol(const std::string& name) {
  return load(name, true);
}

std::shared_ptr<const LoadedImage> ImageAssets::load(const std::string& name, bool ownFolder) {
  // Names are asset names, never paths: nothing outside the folder can be reached through one.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    uiLogOnce(LogLevel::warning, "not an image asset name: \"" + name + "\"");
    return nullptr;
  }
  const std::string key = (ownFolder ? "symbol:" : "asset:") + name;
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    dir = ownFolder ? AppPaths::resources() / "images" : folderLocked();
  }
  std::shared_ptr<const LoadedImage> image;
  for (int density = 3; density >= 1 && !image; --density) {
    std::string file = density == 1 ? name + ".png" : name + "@" + std::to_string(density) + "x.png";
    if (cairo_surface_t* s = readPng(dir / file)) image = std::make_shared<LoadedImage>(s, density);
  }
  if (!image) uiLogOnce(LogLevel::warning, "no image asset \"" + name + "\" in " + dir.string());
  std::lock_guard lock(mutex_);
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
