#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// One segment of a segmented picker: its text and the value it stands for.
template <class T>
struct Segment {
  std::string label;
  T tag;
};

// A row of segments, one of them selected: a tap selects another and writes its value into the
// binding. A bound value that no segment has selects none. The selection slides to a new
// segment; disabled, the picker is dimmed and takes no taps.
class SegmentedPicker : public Element {
 public:
  template <class T>
  SegmentedPicker(std::string title, Binding<T> selection, std::vector<Segment<T>> segments)
      : SegmentedPicker(std::move(title), labels(segments), indexOf(selection.get(), segments),
                        [selection, segments](std::size_t i) {
                          if (i < segments.size()) selection.set(segments[i].tag);
                        }) {}

 private:
  SegmentedPicker(std::string title, std::vector<std::string> labels, int selected,
                  std::function<void(std::size_t)> select);
  template <class T>
  static std::vector<std::string> labels(const std::vector<Segment<T>>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.label);
    return out;
  }
  template <class T>
  static int indexOf(const T& value, const std::vector<Segment<T>>& segments) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].tag == value) return int(i);
    }
    return -1;
  }
};

}  // namespace tavro::ui
