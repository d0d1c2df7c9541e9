#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Tree/AppStorage.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// A six-page introduction for first-time users: pictures (or the wordmark), a title and a text
// per page, page dots, skip/back and next/done buttons, and swipes between pages. The last page
// has a do-not-show-again box and a button to the sponsorship page. On start the root shows it
// as a full-screen cover with a completion; pushed for Route::tour it has none and dismisses
// itself.
struct TourView : ui::View<TourView> {
  static constexpr const char* HIDE_KEY = "tour_hide";
  static constexpr double SWIPE = 60;
  static constexpr double TOAST_S = 2.0;

  struct Page {
    std::vector<std::string> pics;  // picture names; none shows the wordmark
    std::string title;              // text keys
    std::string body;
  };
  static const std::vector<Page>& pages();
  static int last() { return static_cast<int>(pages().size()) - 1; }

  std::function<void()> onDone;
  ui::Environment<&ui::EnvironmentValues::dismiss> dismiss;
  ui::Environment<&ui::EnvironmentValues::openURL> openURL;
  ui::AppStorage<bool> hide{HIDE_KEY, false};
  ui::State<int> page{0};
  ui::State<bool> forward{true};
  ui::State<std::optional<std::string>> toast;

  TourView() = default;
  explicit TourView(std::function<void()> onDone) : onDone(std::move(onDone)) {}

  ui::Element body() const;

  // Moves to page `index`, kept inside the pages, sliding in the direction of the change.
  void go(int index) const;
  // The drag's end: a horizontal swipe beyond 60 pt turns one page, never past either end.
  void swipe(double width) const;
  // Leaves the tour: the completion when there is one, else the dismiss action.
  void finish() const;
  // Opens the sponsorship page of the build's setting; `openSponsor(address)` opens the page a
  // setting names, and says so in a toast for 2 s when nothing takes the address.
  void openSponsor() const;
  void openSponsor(const std::string& setting) const;

  // A picture by name: the app's image asset, else a PNG in the resources' "tour" folder, else
  // one at their top level. A file found in "tour" that does not decode gives none.
  static std::optional<ui::Image> image(const std::string& name);
  // The text of a page; two pages name other texts in theirs.
  static std::string bodyText(const std::string& key);
  // The sponsorship setting as a web address: none when it is empty or malformed.
  static std::optional<std::string> webAddress(const std::string& text);

 private:
  ui::Element pics(int index) const;
  ui::Element words(int index) const;
  ui::Element dots() const;
  ui::Transition slide() const;
};

}  // namespace tavro
