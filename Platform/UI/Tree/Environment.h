#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "Platform/Observe/Published.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/Font.h"
#include "Platform/UI/Layout/Alignment.h"

namespace tavro::ui {

class Node;

class ButtonStyle;
struct NavigationLevel;
struct PresentationScope;
struct ContainerGeometry;

// Closes the screen a view belongs to: pops it from its navigation stack or ends its
// presentation. The presenter sets it; at the root it does nothing.
class DismissAction {
 public:
  DismissAction() = default;
  explicit DismissAction(std::function<void()> action)
      : action_(std::make_shared<const std::function<void()>>(std::move(action))) {}
  void operator()() const {
    if (action_ && *action_) (*action_)();
  }
  bool isSet() const { return action_ && *action_; }
  friend bool operator==(const DismissAction&, const DismissAction&) = default;

 private:
  std::shared_ptr<const std::function<void()>> action_;
};

// Opens a web address. The completion learns, on the main queue, whether some application
// accepted it. Unless a view sets a handler of its own the system's opener answers (see
// `UrlOpener`: http and https only).
class OpenURLAction {
 public:
  using Completion = std::function<void(bool accepted)>;
  using Handler = std::function<void(const std::string& url, Completion completion)>;
  OpenURLAction() = default;
  explicit OpenURLAction(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler))) {}
  void operator()(const std::string& url, Completion completion = {}) const;
  friend bool operator==(const OpenURLAction&, const OpenURLAction&) = default;

 private:
  std::shared_ptr<const Handler> handler_;
};

// Values that flow down the tree: what a modifier sets holds for the whole subtree beneath it.
// Copies are cheap (plain values and shared pointers), and modifiers that leave the values as
// they were hand their children the environment they had before, so rebuilding a screen every
// frame costs no allocations here.
struct EnvironmentValues {
  Font font = Font::body();
  std::optional<Color> foreground;
  std::optional<Color> tint;
  bool isEnabled = true;
  std::optional<int> lineLimit;
  double minimumScaleFactor = 1;
  TextAlignment multilineTextAlignment = TextAlignment::leading;
  TruncationMode truncationMode = TruncationMode::tail;
  double tracking = 0;
  double lineSpacing = 0;
  bool textSelectionEnabled = false;
  // The language of the text below, as a BCP 47 tag ("ja", "zh-Hant"); empty: the app's.
  std::string language;
  ContentTransition contentTransition = ContentTransition::identity;
  // A scroll view bounces only when its content is larger than itself.
  bool scrollBouncesOnlyWhenLarger = false;
  ScenePhase scenePhase = ScenePhase::active;
  DismissAction dismiss;
  OpenURLAction openURL;
  std::shared_ptr<const ButtonStyle> buttonStyle;

  // Set by the containers themselves: the navigation level a view is on, the presentation it
  // lives in and the area its safe-area rules measure against (null: the window), whether it is
  // a row of a list.
  std::shared_ptr<NavigationLevel> navigation;
  std::shared_ptr<PresentationScope> presentation;
  std::shared_ptr<const ContainerGeometry> container;
  bool inListRow = false;

  struct Object {
    void* pointer = nullptr;
    ObservableObject* observable = nullptr;
    friend bool operator==(const Object&, const Object&) = default;
  };
  using Objects = std::map<std::type_index, Object>;
  std::shared_ptr<const Objects> objects;

  Color foregroundOrPrimary() const { return foreground.value_or(Color::primary()); }
  Color tintOrAccent() const { return tint.value_or(Color::accent()); }

  template <class T>
  void setObject(T& object) {
    Object o{static_cast<void*>(&object), nullptr};
    if constexpr (std::is_base_of_v<ObservableObject, T>) o.observable = &object;
    auto copy = objects ? std::make_shared<Objects>(*objects) : std::make_shared<Objects>();
    (*copy)[std::type_index(typeid(T))] = o;
    objects = std::move(copy);
  }
  template <class T>
  const Object* object() const {
    if (!objects) return nullptr;
    auto it = objects->find(std::type_index(typeid(T)));
    return it == objects->end() ? nullptr : &it->second;
  }

  friend bool operator==(const EnvironmentValues&, const EnvironmentValues&) = default;
};

using EnvPtr = std::shared_ptr<const EnvironmentValues>;

// The node whose body or handler is running on this thread, so reads of observable values and
// tasks started from actions know whom they belong to.
Node* currentNode();

class NodeScope {
 public:
  explicit NodeScope(Node* node);
  ~NodeScope();
  NodeScope(const NodeScope&) = delete;
  NodeScope& operator=(const NodeScope&) = delete;

 private:
  Node* previous_;
};

// Reads a value of the environment of the view it belongs to:
//   Environment<&EnvironmentValues::scenePhase> scenePhase;   ... *scenePhase
template <auto Member>
class Environment;

template <class V, V EnvironmentValues::*Member>
class Environment<Member> {
 public:
  Environment();
  Environment(const Environment& other);
  Environment& operator=(const Environment&) { return *this; }

  const V& get() const;
  const V& operator*() const { return get(); }
  const V* operator->() const { return &get(); }
  // Calls an action value (dismiss, openURL).
  template <class... A>
  decltype(auto) operator()(A&&... args) const {
    return get()(std::forward<A>(args)...);
  }

 private:
  Node* node_ = nullptr;
};

// A shared object put into the environment by an ancestor with `.environmentObject(obj)`. Reading
// it subscribes the view to the object's changes, so a change of any published value rebuilds it.
template <class T>
class EnvironmentObject {
 public:
  EnvironmentObject();
  EnvironmentObject(const EnvironmentObject& other);
  EnvironmentObject& operator=(const EnvironmentObject&) { return *this; }

  T& get() const;
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

 private:
  Node* node_ = nullptr;
};

// An object the view does not own but observes (passed in by its parent).
template <class T>
class ObservedObject {
 public:
  ObservedObject() = default;
  ObservedObject(T& object) : object_(&object) {}  // NOLINT: passed where the object itself would be
  T& get() const;
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }
  bool isSet() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Reads a published value and subscribes the view being built to it.
template <class T>
T read(Published<T>& value);

}  // namespace tavro::ui
