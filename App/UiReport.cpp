/*
 * Writes what the window shows into a folder for an outside reader. Each turn of the loop compares
 * the window's frame and input counters with those of the last report and writes only when one has
 * moved. The quiet time goes out last in a turn, because a reader takes it as proof that earlier
 * input is already in the report.
 */
#include "App/UiReport.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "Platform/Storage/Files.h"
#include "Platform/UI/Hosts/Window.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/NodeRef.h"

namespace tavro {

namespace {

constexpr auto PERIOD = std::chrono::milliseconds(250);
constexpr auto QUIET_PERIOD = std::chrono::milliseconds(100);

// Walks depth first, parents before children. A hidden node drops its whole subtree; empty texts
// are left out, while progress and slider nodes are listed without text.
void describe(ui::Node* node, std::ostringstream& out) {
  if (!node) return;
  ui::NodeRef ref(node);
  if (ref.isHidden()) return;
  const ui::Role role = ref.role();
  std::string what;
  if (role == ui::Role::text) what = node->impl().text();
  if (role == ui::Role::symbol) what = node->impl().symbolName();
  if (!what.empty() || role == ui::Role::progress || role == ui::Role::slider) {
    const ui::Rect f = ref.shownFrame();
    char head[128];
    std::snprintf(head, sizeof head, "%s\t%.1f\t%.1f\t%.1f\t%.1f\t", ui::toString(role), f.x, f.y, f.width, f.height);
    out << head << what << "\n";
  }
  for (const auto& child : node->children()) describe(child.get(), out);
}

}  // namespace

// The window is kept by reference and must outlive the report. A folder that cannot be created
// does not throw.
UiReport::UiReport(ui::Window& window, std::filesystem::path folder) : window_(window), folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
}

void UiReport::tick() {
  const auto now = std::chrono::steady_clock::now();
  const auto quiet = window_.quietAt();
  // A new frame that comes before the period is over is not lost: the counters still differ, so a
  // later turn reports it.
  if (window_.framesDrawn() != framesWritten_ && now - last_ >= PERIOD) {
    framesWritten_ = window_.framesDrawn();
    last_ = now;
    write(true);
  } else if (quiet && window_.eventsTaken() != eventsWritten_) {
    // What the input since the last report made of the window, as soon as none is waiting; the
    // picture follows with the next frame's report.
    write(false);
  }
  if (quiet && now - quietWritten_ >= QUIET_PERIOD) {
    quietWritten_ = now;
    writeQuiet(*quiet);
  }
}

void UiReport::writeQuiet(std::chrono::steady_clock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::string text = std::to_string(us) + "\n";
  writeFileAtomically(folder_ / "quiet", Bytes(text.begin(), text.end()));
}

void UiReport::write(bool picture) {
  // Noted for both kinds of report, so one made for a new frame also covers the input taken so
  // far.
  eventsWritten_ = window_.eventsTaken();
  std::ostringstream out;
  const ui::Size size = window_.tree().size();
  out << "window\t" << size.width << "\t" << size.height << "\t" << window_.scale() << "\n";
  describe(window_.tree().root(), out);
  const std::string text = out.str();
  writeFileAtomically(folder_ / "ui.txt", Bytes(text.begin(), text.end()));
  if (!picture) return;
  const std::filesystem::path png = folder_ / "screen.png";
  const std::filesystem::path partial = folder_ / "screen.png.part";
  // Written beside the target and then renamed over it, so a reader does not meet a half-written
  // picture; if the screenshot fails, the previous one stays.
  if (window_.writeScreenshot(partial)) {
    std::error_code ec;
    std::filesystem::rename(partial, png, ec);
  }
}

}  // namespace tavro
