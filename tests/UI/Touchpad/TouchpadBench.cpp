// What one touch event and one keystroke cost. The gesture engine should be a few map look-ups
// a finger; a keystroke in the keyboard mirror should cost about one copy and one comparison of
// the field's text, growing linearly with it. Each mirror case reports its time against a
// reference run of that copy and comparison in the same process ("x_reference").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "Link/PadLink.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "UI/Touchpad/MirrorTextView.h"
#include "UI/Touchpad/PadTouchView.h"

namespace tavro {
namespace {

using ui::Touch;
using ui::TouchPhase;

// Two fingers scrolling, then one moving the pointer, on a pad of 300 × 400 points with no link.
void BM_PadTouchEvent(benchmark::State& state) {
  PadTouchView view;
  view.setFrame({0, 0, 300, 400});
  const int fingers = static_cast<int>(state.range(0));
  Instant t{};
  for (int f = 0; f < fingers; ++f) view.touchesBegan({Touch{f, {100.0 + 30 * f, 100}, t, TouchPhase::began}});
  double y = 100;
  for (auto _ : state) {
    y = y > 300 ? 100 : y + 3;
    t += std::chrono::milliseconds(8);
    for (int f = 0; f < fingers; ++f) view.touchesMoved({Touch{f, {100.0 + 30 * f, y}, t, TouchPhase::moved}});
  }
  state.SetItemsProcessed(state.iterations() * fingers);
}
BENCHMARK(BM_PadTouchEvent)->Arg(1)->Arg(2)->Arg(5);

std::u16string fieldOf(std::size_t units) {
  std::u16string s;
  while (s.size() < units) s += u"lorem ipsum dolor sit amet ";
  s.resize(units);
  return s;
}

// The reference: copying the field and comparing it with the copy from both ends.
double referenceSeconds(const std::u16string& text, int rounds) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::u16string now = text;
    now.push_back(u'x');
    auto p = std::mismatch(text.begin(), text.end(), now.begin()).first - text.begin();
    auto q = std::mismatch(text.rbegin(), text.rend(), now.rbegin()).first - text.rbegin();
    sink += static_cast<std::size_t>(p + q);
    benchmark::DoNotOptimize(sink);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Typing one letter in the middle of a field of N units, then taking it out again.
void BM_MirrorKeystroke(benchmark::State& state) {
  const std::u16string text = fieldOf(static_cast<std::size_t>(state.range(0)));
  MirrorTextView view(PadLink::make());  // no session: the edits go nowhere
  view.open({{"text", std::string(text.begin(), text.end())}, {"start", text.size() / 2}});
  DispatchQueue::drainMain();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    view.insertText("x");
    view.deleteBackward();
    DispatchQueue::drainMain();  // the caret checks
  }
  const double keystroke = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations() * 2));
  const double reference = referenceSeconds(text, 2000);
  state.counters["keystroke_us"] = keystroke * 1e6;
  state.counters["reference_us"] = reference * 1e6;
  state.counters["x_reference"] = keystroke / reference;
}
BENCHMARK(BM_MirrorKeystroke)->Arg(100)->Arg(10'000)->Arg(100'000);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
