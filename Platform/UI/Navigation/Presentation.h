#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Environment.h"

namespace tavro::ui {

class Node;
class ViewTree;

enum class PresentationKind { sheet, fullScreenCover, alert, confirmationDialog, menu };

// What a presented view knows about the presentation it lives in (the environment carries it).
struct PresentationScope {
  PresentationKind kind = PresentationKind::sheet;
  std::uint64_t id = 0;
};
bool presentationIsSheet(const EnvironmentValues& env);

// The views a tree shows over everything else: sheets (their own screen over the presenter,
// closed by a swipe down or their dismiss action), full-screen covers, alerts, confirmation
// dialogs and menus (closed by a tap outside). Later presentations lie over earlier ones. A
// presentation never hides the view beneath it: that view neither disappears when it comes nor
// appears when it goes. Its content reads the presenter's environment (environment objects and
// all); its dismiss action closes it.
class PresentationCenter {
 public:
  using Id = std::uint64_t;
  struct Request {
    PresentationKind kind = PresentationKind::sheet;
    Element content;
    EnvPtr env;
    // The user closed it (a swipe down, its dismiss action, one of its buttons): the presenter's
    // flag goes back to false here.
    std::function<void()> closed;
    // Menus open beside this rectangle of the window.
    Rect anchor;
  };
  struct Record {
    Id id;
    Request request;
  };

  explicit PresentationCenter(ViewTree& tree);
  ~PresentationCenter();

  Id present(Request request);
  // A new build of its content (the presenter was rebuilt).
  void replace(Id id, Element content, EnvPtr env);
  // Takes it away: the presenter asked, or went.
  void dismiss(Id id);
  // Closes it as the user would: `closed`, then away.
  void close(Id id);
  // Closes the topmost presentation as a swipe down (a sheet) or a tap outside would; false when
  // nothing is presented.
  bool closeTop();
  bool isPresented(Id id) const;
  bool isEmpty() const { return records_.empty(); }
  // The id the next presentation gets.
  Id nextId() const { return next_; }
  const std::vector<Record>& records() const { return records_; }

  // Alerts, dialogs and menus made of buttons (their titles, roles and actions): any of them
  // runs its action and closes the presentation. A dialog without a cancel button gets one. The
  // cards are made knowing the id of the presentation they close.
  Id presentMenu(Rect anchor, const Elements& items, EnvPtr env, std::function<void()> closed);
  static Element alertCard(Id id, const std::string& title, const std::optional<std::string>& message,
                           const Elements& actions);
  static Element dialogCard(Id id, const std::optional<std::string>& title, const std::optional<std::string>& message,
                            const Elements& actions);
  static Element menuCard(Id id, const Elements& items);
  // The callout of a selectable text that selected all of itself: one copy button beside the
  // text (not a second one while it shows); closing it in any way ends the selection.
  void offerCopy(Node& text);

  // The layer node that shows the presentations (the tree's root makes it).
  void attach(Node* layer);
  // Whether the presentations changed since the layer last looked.
  bool takeChange();
  ViewTree& tree() const { return tree_; }

 private:
  void changed();

  ViewTree& tree_;
  std::vector<Record> records_;
  Id next_ = 1;
  Node* layer_ = nullptr;
  std::weak_ptr<bool> layerToken_;
  bool changed_ = false;
};

// The layer over the root's content in which presentations are shown.
Element presentationLayer();

// One full-screen presentation over everything in the app's window, owned by nobody's view (the
// cast viewer): a second `present` replaces it.
class GlobalPresentation {
 public:
  static void present(Element content);
  static void dismiss();
  static bool isPresented();
};

}  // namespace tavro::ui
