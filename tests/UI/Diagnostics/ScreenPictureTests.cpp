#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ProbeFixture.h"
#include "ScreenHost.h"
#include "UI/Diagnostics/DiagnosticsView.h"
#include "UI/Diagnostics/FindGlassesView.h"
#include "UI/Diagnostics/LogsView.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {
namespace {

using namespace ui;
using namespace std::chrono_literals;

// Pictures of the three screens in both appearances, in the build folder ("screens/"), for a
// person to look at; the test checks that each is drawn and that the two appearances differ.
class ScreenPictures : public test::ProbeFixture {
 protected:
  void picture(HeadlessHost& host, const std::string& name) {
    std::filesystem::create_directories("screens");
    for (auto [appearance, suffix] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
      const auto path = std::filesystem::path("screens") / (name + "_" + suffix + ".png");
      ASSERT_TRUE(host.writePng(path, appearance)) << path;
    }
    // The backdrop follows the appearance.
    const Point corner{2, 400};
    EXPECT_NE(host.render(Appearance::light).pixel(corner), host.render(Appearance::dark).pixel(corner)) << name;
  }
  std::unique_ptr<HeadlessHost> host(Element screen) { return test::showScreen(std::move(screen), *companion); }
};

TEST_F(ScreenPictures, DiagnosticsLogsAndFindTheGlasses) {
  upAndLetIn();
  test::Bystander buds(*radio, "Pixel Buds", "Pixel Buds", {}, -71);
  test::Bystander watch(*radio, std::nullopt, std::nullopt, {}, -88);
  companion->camera("photo");
  run(3s);

  auto diagnostics = host(DiagnosticsView());
  diagnostics->advance(2s);
  picture(*diagnostics, "diagnostics");

  auto logs = host(LogsView());
  logs->advance(1s);
  picture(*logs, "logs");
  // The desktop's share sheet saves the log and says where, over the screen.
  ASSERT_TRUE(logs->tap(Query::bySymbol("square.and.arrow.up")));
  picture(*logs, "logs_shared");

  auto find = host(FindGlassesView());
  find->advance(1s);
  picture(*find, "find_glasses_scanning");
  find->advance(9s);
  picture(*find, "find_glasses");
  ASSERT_TRUE(find->tap(Query::byText(S::t("send_report"))));
  picture(*find, "find_glasses_shared");
  find->advance(3s);
  find->tap(Query::byText(S::t("pair_full_list")));
  find->advance(1s);
  picture(*find, "find_glasses_list");
}

}  // namespace
}  // namespace tavro
