/*
 * Implements the modifiers that tie callbacks to a view's life, by wrapping the view in an element
 * with hooks for building, appearing, disappearing and key presses. The element is replaced at
 * every update, so whatever must last longer, such as the last value, the running task or the
 * source listened to, is kept in the node's data. Change handlers and task restarts found
 * necessary during a build are queued on the tree instead of running in the middle of it.
 */
#include <any>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Layout/Modifiers.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/Task.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

class OnAppearElement final : public Wrapper {
 public:
  OnAppearElement(Element child, std::function<void()> f) : Wrapper(std::move(child)), f_(std::move(f)) {}
  void appeared(Node& node) const override {
    // The handler runs as the view whose body made it, or as this node if there was none or it has
    // left the tree.
    NodeScope scope(owner_.get(&node));
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
  // Read while the element is constructed, when the body that makes the handler is still the
  // current one.
  HandlerOwner owner_ = HandlerOwner::current();
};

class OnDisappearElement final : public Wrapper {
 public:
  OnDisappearElement(Element child, std::function<void()> f) : Wrapper(std::move(child)), f_(std::move(f)) {}
  void disappeared(Node& node) const override {
    NodeScope scope(owner_.get(&node));
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
  HandlerOwner owner_ = HandlerOwner::current();
};

// Holds the value seen by the latest build, for the next one to compare with.
struct ChangeData final : NodeData {
  std::any value;
};

class OnChangeElement final : public Wrapper {
 public:
  using Handler = std::function<void(const std::any&, const std::any&)>;
  OnChangeElement(Element child, ChangeValue value, Handler f)
      : Wrapper(std::move(child)), value_(std::move(value)), f_(std::move(f)) {}
  void build(Node& node) const override {
    auto& d = node.data<ChangeData>();
    if (!d.value.has_value() || !node.everAppeared) {
      // Until the view has appeared its value is the initial one, whatever layout rounds it took.
      // A view covered by another screen keeps counting: it is still there.
      d.value = value_.value;
    } else if (!value_.equal(d.value, value_.value)) {
      // The old value is moved out before the new one is stored, so a change from 3 to 5 reaches
      // the handler as f(3, 5).
      std::any old = std::move(d.value);
      d.value = value_.value;
      // The event takes copies of the handler, the values and the owner, because another update
      // may replace this element before the event runs.
      node.tree().queueEvent(&node, [f = f_, old = std::move(old), now = value_.value, owner = owner_, n = &node] {
        NodeScope scope(owner.get(n));
        f(old, now);
      });
    }
    node.setChild(child_);
  }

 private:
  ChangeValue value_;
  Handler f_;
  HandlerOwner owner_ = HandlerOwner::current();
};

struct TaskData final : NodeData {
  TaskHandle running;
  std::any id;
};

class TaskElement final : public Wrapper {
 public:
  TaskElement(Element child, std::optional<ChangeValue> id, std::function<Task()> body)
      : Wrapper(std::move(child)), id_(std::move(id)), body_(std::move(body)) {}
  void build(Node& node) const override {
    auto& d = node.data<TaskData>();
    if (id_) {
      // The first build only records the id, since appeared starts the task. A new id on a view
      // that is not showing restarts nothing either: the next appearance spawns the latest body
      // anyway.
      bool changed = d.id.has_value() && !id_->equal(d.id, id_->value);
      d.id = id_->value;
      if (changed && node.appeared) {
        node.tree().queueEvent(&node, [&node, body = body_] {
          // Looked up when the event runs, so the cancel reaches whichever task is running by
          // then.
          auto& data = node.data<TaskData>();
          data.running.cancel();
          data.running = spawn(body, &node);
        });
      }
    }
    node.setChild(child_);
  }
  // The task runs while the view is on screen: a view covered by a pushed screen stops it, and
  // starts it again when it shows.
  void appeared(Node& node) const override {
    auto& d = node.data<TaskData>();
    // An earlier task has to be cancelled before its handle is overwritten.
    d.running.cancel();
    d.running = spawn(body_, &node);
  }
  void disappeared(Node& node) const override { node.data<TaskData>().running.cancel(); }

 private:
  std::optional<ChangeValue> id_;
  std::function<Task()> body_;
};

struct ReceiveData final : NodeData {
  const void* source = nullptr;
};

class OnReceiveElement final : public Wrapper {
 public:
  OnReceiveElement(Element child, ReceiveHookup hookup) : Wrapper(std::move(child)), hookup_(std::move(hookup)) {}
  void build(Node& node) const override {
    auto& d = node.data<ReceiveData>();
    // A rebuild with the same source keeps the connection. The new handler still takes effect,
    // because deliver reads the node's element anew for each value.
    if (d.source != hookup_.source) {
      d.source = hookup_.source;
      std::weak_ptr<bool> token = node.liveToken();
      Node* target = &node;
      // Values go to the handler of the latest build, on the main queue.
      auto deliver = [token, target](const std::any& v) {
        if (token.expired()) return;
        // setChildren reuses a node only for an element of the same kind, and this cast relies on
        // that.
        auto& self = static_cast<const OnReceiveElement&>(target->impl());
        ViewTree::runHandler(self.owner_.get(target), [&] { self.hookup_.handler(v); });
      };
      // The address of the node's data is the same in every build, so connecting to a new source
      // replaces the earlier subscription under that key.
      node.keepSubscription(&d, hookup_.connect([token, deliver](std::any v) {
        if (DispatchQueue::isMainThread()) {
          deliver(v);
        } else {
          // deliver tests the token again when the queued call runs, so a node detached in the
          // meantime receives nothing.
          DispatchQueue::main().async([deliver, v = std::move(v)] { deliver(v); });
        }
      }));
    }
    node.setChild(child_);
  }

 private:
  ReceiveHookup hookup_;
  HandlerOwner owner_ = HandlerOwner::current();
};

class OnKeyPressElement final : public Wrapper {
 public:
  OnKeyPressElement(Element child, std::function<bool(const KeyEvent&)> f)
      : Wrapper(std::move(child)), f_(std::move(f)) {}
  // A disabled view or an empty handler gives false; otherwise the handler's own answer is passed
  // on.
  bool keyPressed(Node& node, const KeyEvent& e) const override { return node.env().isEnabled && f_ && f_(e); }

 private:
  std::function<bool(const KeyEvent&)> f_;
};

}  // namespace

namespace modifier {

Element onAppear(const Element& e, std::function<void()> f) {
  return Element(std::make_shared<OnAppearElement>(e, std::move(f)));
}
Element onDisappear(const Element& e, std::function<void()> f) {
  return Element(std::make_shared<OnDisappearElement>(e, std::move(f)));
}
Element onChange(const Element& e, ChangeValue value, std::function<void(const std::any&, const std::any&)> f) {
  return Element(std::make_shared<OnChangeElement>(e, std::move(value), std::move(f)));
}
Element task(const Element& e, std::optional<ChangeValue> id, std::function<Task()> body) {
  return Element(std::make_shared<TaskElement>(e, std::move(id), std::move(body)));
}
Element onReceive(const Element& e, ReceiveHookup hookup) {
  return Element(std::make_shared<OnReceiveElement>(e, std::move(hookup)));
}
Element onKeyPress(const Element& e, std::function<bool(const KeyEvent&)> f) {
  return Element(std::make_shared<OnKeyPressElement>(e, std::move(f)));
}

}  // namespace modifier

}  // namespace tavro::ui
