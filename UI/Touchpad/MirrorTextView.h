#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Link/Wire.h"
#include "Platform/UI/Input/TextInputHost.h"

namespace tavro {

class PadLink;

// An invisible copy of the text field that has focus on the glasses. As the first responder it
// takes the phone's keyboard, shaped after the field's Android input type and IME options, and
// turns every change the user makes into the smallest replacement of UTF-16 units
// (`PadLink::edit`), Return in a single-line field into the Enter key, and caret moves into
// selections. What the glasses send is shown quietly and never sent back. Main thread only.
class MirrorTextView final : public ui::TextInputHost, private ui::TextInputDelegate {
 public:
  explicit MirrorTextView(std::shared_ptr<PadLink> link);
  ~MirrorTextView() override;

  const std::shared_ptr<PadLink> link;
  // Told, on a later turn of the main queue, each time the mirror opens (true) or closes (false).
  std::function<void(bool)> onLive;
  // Whether focus events are taken (the scene is active).
  bool enabled = true;

  // Opens the mirror on a focus dictionary from the glasses, or refreshes an open one.
  void open(const Wire::Dict& focus);
  void close();
  // Shapes the keyboard after an Android InputType and IME options.
  void applyTraits(std::int64_t type, std::int64_t ime);

  // A focus value as an integer: a number (fractions dropped towards 0) or a boolean; anything
  // else, or a number out of the 64-bit range, is none.
  static std::optional<std::int64_t> intValue(const Wire::Dict& focus, const std::string& key);

  bool isLive() const { return live_; }
  bool isMultiLine() const { return multiLine_; }
  // The text and selection the glasses are believed to hold.
  const std::u16string& before() const { return before_; }
  std::int64_t sentStart() const { return sentStart_; }
  std::int64_t sentEnd() const { return sentEnd_; }

  // A handle that empties when the view goes, for work that runs later.
  std::weak_ptr<MirrorTextView*> weak() const { return self_; }

 private:
  bool shouldChangeText(ui::TextInputHost& host, ui::TextRange range, const std::u16string& replacement) override;
  void textDidChange(ui::TextInputHost& host) override;
  void selectionDidChange(ui::TextInputHost& host) override;
  void setLive(bool live);
  // Changes made by the mirror itself, which the delegate calls must not report.
  template <class F>
  void quietly(F&& change) {
    quiet_ = true;
    change();
    quiet_ = false;
  }

  std::u16string before_;
  bool quiet_ = false;
  bool live_ = false;
  std::int64_t sentStart_ = -1;
  std::int64_t sentEnd_ = -1;
  bool multiLine_ = false;
  std::int64_t lastType_ = -1;
  std::int64_t lastIme_ = -1;
  std::shared_ptr<MirrorTextView*> self_;
};

}  // namespace tavro
