/*
 * Renders the gallery in light and then dark appearance through one host, writing each picture to
 * a PNG under a relative name.
 */
#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"
#include "Platform/UI/HeadlessHost.h"
#include "Platform/UI/ImageAssets.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "Tools/UiGallery/Gallery.h"

namespace tavro::ui {
namespace {

TEST(UiGallery, RendersBothAppearances) {
  test::ScopedVirtualClock clock;
  TempFolder assets("ui-gallery");
  // A failed assertion returns from the test here, before the shared image folder has been
  // changed.
  ASSERT_TRUE(gallery::writeSampleAsset(assets.path()));
  ImageAssets::shared().setFolder(assets.path());
  HeadlessHost host(gallery::Gallery(false), {390, 1300}, {});
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    auto img = host.render(a, 2);
    img.writePng(a == Appearance::light ? "gallery-light.png" : "gallery-dark.png");
  }
  // The shared assets outlive this test, so the folder set above is replaced with an empty one.
  ImageAssets::shared().setFolder({});
}

}  // namespace
}  // namespace tavro::ui
