// Shows the component gallery in a phone-shaped window: ulvo-ui-gallery [--dark] [--scale N]
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Storage/Files.h"
#include "Platform/System/ProcessSignals.h"
#include "Platform/UI/ImageAssets.h"
#include "Platform/UI/Window.h"
#include "Tools/UiGallery/Gallery.h"

int main(int argc, char** argv) {
  tavro::ProcessSignals::ignoreBrokenPipes();
  tavro::ui::WindowOptions options;
  options.title = "Ulvo Tavro components";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dark") == 0) options.appearance = tavro::ui::Appearance::dark;
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) options.scale = std::atof(argv[++i]);
  }
  if (options.scale <= 0) options.scale = 2;
  tavro::TempFolder assets("ulvo-gallery");
  tavro::gallery::writeSampleAsset(assets.path());
  tavro::ui::ImageAssets::shared().setFolder(assets.path());
  tavro::ui::Window window(tavro::gallery::Gallery(true), options);
  if (!window.isOpen()) return 1;
  return window.run();
}
