#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Link/Companion.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The logs screen (Route::logs): one log at a time as plain monospaced text, picked with a row of
// five tabs. Four logs live on the glasses and are fetched over the link; the fifth is the
// phone's own app-wide log. Answers of the glasses carry no token: whatever arrives last is shown
// under the tab selected at the time.
struct LogsView : ui::View<LogsView> {
  static constexpr std::int64_t LINES = 200;  // asked of the glasses
  static constexpr Duration TOAST_FOR = std::chrono::seconds(2);
  // The kind each tab asks for; "phone" never leaves the phone.
  static constexpr std::array<const char*, 5> kinds = {"crashes", "ulvo", "all", "report", "phone"};

  ui::EnvironmentObject<Companion> c;
  ui::State<int> tab{0};
  ui::State<std::string> status;
  ui::State<std::string> text;  // the screen's own copy of the log on show
  ui::State<std::optional<std::string>> toast;

  LogsView() = default;
  ui::Element body() const;

  // The tabs' labels, looked up anew at every use.
  static std::vector<std::string> labels();
  // Lines of a text as the status counts them: 0 when empty, else line feeds plus 1 (a carriage
  // return directly before a line feed makes one character with it and splits nothing).
  static std::int64_t lines(const std::string& text);
  // "<label>  ·  <n> lines".
  static std::string statusLine(const std::string& label, std::int64_t count);

 private:
  void pull() const;
  void showLog() const;
  void copy() const;
  ui::Element tabs() const;
  ui::Element actions() const;
};

}  // namespace tavro
