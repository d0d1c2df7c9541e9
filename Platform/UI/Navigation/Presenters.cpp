// The modifiers that present: sheets, covers, alerts, confirmation dialogs and context menus.
#include <optional>

#include "Platform/UI/Input/Gestures.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

struct PresenterData final : NodeData {
  // Ids are handed out from 1, so 0 means nothing is presented. After the user closes the
  // presentation the id stays here until the presenter's next build, so a nonzero id alone doesn't
  // prove that it is still up.
  PresentationCenter::Id id = 0;
};

// Presents while its flag is true. The content is made by the presenter's builds, so it follows
// the presenter's state; closing sets the flag back to false, and so does the presenter's leaving.
class PresenterElement final : public Wrapper {
 public:
  using Make = std::function<PresentationCenter::Request(Node& node)>;
  // `make` may be called on each build while the flag is true; `onDismiss` may be empty, and then
  // no event is queued.
  PresenterElement(Element child, Binding<bool> isPresented, Make make, std::function<void()> onDismiss)
      : Wrapper(std::move(child)),
        isPresented_(std::move(isPresented)),
        make_(std::move(make)),
        onDismiss_(std::move(onDismiss)) {}

  // The flag and the stored id choose between four cases: present (flag on, not shown), replace
  // (flag on, shown), dismiss (flag off, id set) and nothing. Closing by the user ends here too:
  // `closed` clears the flag, and the build that follows finds the id still set.
  void build(Node& node) const override {
    auto& d = node.data<PresenterData>();
    auto& center = node.tree().presentations();
    const bool shown = d.id && center.isPresented(d.id);
    if (isPresented_.get()) {
      PresentationCenter::Request r;
      {
        // Content is made with the handler owner's node as the current one, so what the maker
        // reads from the current node is read as that owner's. The scope ends before the center is
        // called.
        NodeScope scope(owner_.get(&node));
        r = make_(node);
      }
      // `make_` has to run before this call, with nothing presented in between: a card built from
      // `nextId()` is right only if `present` now hands out that same id.
      if (!shown) {
        r.closed = [flag = isPresented_] { flag.set(false); };
        d.id = center.present(std::move(r));
      } else {
        // Only content and environment are passed on; the `closed` handler given at the first
        // `present` isn't sent again.
        center.replace(d.id, std::move(r.content), node.envPtr());
      }
    } else if (d.id) {
      center.dismiss(d.id);
      // Clearing the id makes this branch run once for a presentation: the next build with the
      // flag still false finds 0 and queues no second `onDismiss`.
      d.id = 0;
      if (onDismiss_) {
        // The handler is queued and not called here because it may change state, and this node is
        // in the middle of its build. It runs with its owner's node as the current one, like the
        // content maker.
        node.tree().queueEvent(&node, [f = onDismiss_, owner = owner_, n = &node] {
          NodeScope scope(owner.get(n));
          f();
        });
      }
    }
    // The child is set in every case, so presenting and closing leave the presenter's own subtree
    // in place.
    node.setChild(child_);
  }

  // Uses the existing data only, so a node that never built any isn't given some on its way out.
  // The flag is cleared only if the presentation was still up; `onDismiss` isn't queued on this
  // path.
  void detached(Node& node) const override {
    auto* d = node.existingData<PresenterData>();
    if (!d || !d->id) return;
    auto& center = node.tree().presentations();
    if (center.isPresented(d->id)) {
      center.dismiss(d->id);
      isPresented_.set(false);
    }
    d->id = 0;
  }

 private:
  Binding<bool> isPresented_;
  Make make_;
  std::function<void()> onDismiss_;
  // Taken when the modifier is applied, which is when the handlers are written down, and not when
  // they run later.
  HandlerOwner owner_ = HandlerOwner::current();
};

Element presenter(const Element& e, Binding<bool> flag, PresenterElement::Make make, std::function<void()> onDismiss) {
  return Element(std::make_shared<PresenterElement>(e, std::move(flag), std::move(make), std::move(onDismiss)));
}

// A screen of the presenter's making over everything (a sheet, a cover).
Element screen(const Element& e, Binding<bool> flag, PresentationKind kind, std::function<Element()> content,
               std::function<void()> onDismiss) {
  return presenter(
      e, std::move(flag),
      [kind, content](Node& node) {
        // `closed` stays empty here because the build fills it in for a new presentation. A null
        // `content` gives an empty element, so the screen still comes up.
        return PresentationCenter::Request{kind, content ? content() : Element(), node.envPtr(), {}, {}};
      },
      std::move(onDismiss));
}

struct MenuData final : NodeData {
  PresentationCenter::Id id = 0;
};

class ContextMenuElement final : public Wrapper {
 public:
  ContextMenuElement(Element child, Elements items) : Wrapper(std::move(child)), items_(std::move(items)) {}
  // The node counts as a view of its own in layout, so it has the frame that the hit test and the
  // menu's anchor use.
  bool isTransparent(const Node&) const override { return false; }
  // Views inside come first, so a button in the child still gets its touches. Only a point that no
  // inner view takes, but that lies in the frame, falls to this node, and only if there are items
  // to show.
  Node* hitTest(Node& node, Point p) const override {
    if (Node* inner = ElementImpl::hitTest(node, p)) return inner;
    if (items_.empty() || !node.frame().contains(p)) return nullptr;
    return &node;
  }
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    // A menu without items is no menu.
    if (items_.empty() || !node.env().isEnabled) return nullptr;
    // Held long enough, the view opens its menu beside itself.
    return std::make_unique<LongPressTracker>(node, LONG_PRESS_TIME, [items = items_](Node& n) {
      // The items were copied into the tracker, so a rebuild during the press can't take them
      // away. The frame and environment are read when the press fires. No flag drives this menu,
      // hence the empty `closed`; the id is kept for `detached`.
      n.data<MenuData>().id = n.tree().presentations().presentMenu(n.frame(), items, n.envPtr(), {});
    });
  }
  // The data exists only once a menu has been opened, so a view that was never held has nothing to
  // dismiss.
  void detached(Node& node) const override {
    if (auto* d = node.existingData<MenuData>()) node.tree().presentations().dismiss(d->id);
  }

 private:
  Elements items_;
};

}  // namespace

namespace modifier {

Element sheet(const Element& e, Binding<bool> isPresented, std::function<Element()> content,
              std::function<void()> onDismiss) {
  return screen(e, std::move(isPresented), PresentationKind::sheet, std::move(content), std::move(onDismiss));
}

Element fullScreenCover(const Element& e, Binding<bool> isPresented, std::function<Element()> content,
                        std::function<void()> onDismiss) {
  return screen(e, std::move(isPresented), PresentationKind::fullScreenCover, std::move(content), std::move(onDismiss));
}

Element alert(const Element& e, std::string title, Binding<bool> isPresented, const std::vector<Element>& actions,
              std::optional<std::string> message) {
  // The card's buttons close the presentation they are in, so the card is made knowing the id it
  // gets (or has).
  return presenter(
      e, std::move(isPresented),
      [title, actions, message](Node& node) {
        auto* d = node.existingData<PresenterData>();
        auto& center = node.tree().presentations();
        // On the first build with the flag on, the card takes the id that `present` is about to
        // give, for example 1. On later builds, while presentation 1 is up, it takes 1 again and
        // goes through `replace`. An id whose presentation was closed isn't reused.
        PresentationCenter::Id id = d && d->id && center.isPresented(d->id) ? d->id : center.nextId();
        return PresentationCenter::Request{
            PresentationKind::alert, PresentationCenter::alertCard(id, title, message, actions), node.envPtr(), {}, {}};
      },
      {});
}

Element confirmationDialog(const Element& e, std::string title, Binding<bool> isPresented, Visibility titleVisibility,
                           const std::vector<Element>& actions, std::optional<std::string> message) {
  // Any visibility other than `visible` drops the title, so the card is made without one.
  std::optional<std::string> shown =
      titleVisibility == Visibility::visible ? std::optional<std::string>(title) : std::nullopt;
  return presenter(e, std::move(isPresented),
                   [shown, actions, message](Node& node) {
                     auto* d = node.existingData<PresenterData>();
                     auto& center = node.tree().presentations();
                     PresentationCenter::Id id = d && d->id && center.isPresented(d->id) ? d->id : center.nextId();
                     return PresentationCenter::Request{PresentationKind::confirmationDialog,
                                                        PresentationCenter::dialogCard(id, shown, message, actions),
                                                        node.envPtr(),
                                                        {},
                                                        {}};
                   },
                   {});
}

Element contextMenu(const Element& e, const std::vector<Element>& items) {
  return Element(std::make_shared<ContextMenuElement>(e, items));
}

}  // namespace modifier

}  // namespace tavro::ui
