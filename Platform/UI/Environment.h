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
#include "Platform/UI/Alignment.h"
#include "Platform/UI/Color.h"
#include "Platform/UI/Font.h"

namespace tavro::ui {

class Node;

// Closes the screen a view belongs to: pops it from its navigation stack or ends its
// presentation. The presenter sets it; at the root it does nothing.
class DismissAction {
 public:
  DismissAction() = default;
  explicit DismissAction(std::function<void()> action) : action_(std::move(action)) {}
  void operator()() const {
    if (action_) action_();
  }
  bool isSet() const { return static_cast<bool>(action_); }

 private:
  std::function<void()> action_;
};

// Opens a web address. The completion learns whether some application accepted it; without a
// handler nothing accepts.
class OpenURLAction {
 public:
  using Handler = std::function<bool(const std::string& url)>;
  OpenURLAction() = default;
  explicit OpenURLAction(Handler handler) : handler_(std::move(handler)) {}
  void operator()(const std::string& url, const std::function<void(bool accepted)>& completion = {}) const;

 private:
  Handler handler_;
};

// Values that flow down the tree: what a modifier sets holds for the whole subtree beneath it.
struct EnvironmentValues {
  Font font = Font::body();
  std::optional<Color> foreground;
  std::optional<Color> tint;
  bool isEnabled = true;
  std::optional<int> lineLimit;
  double minimumScaleFactor = 1;
  TextAlignment multilineTextAlignment = TextAlignment::leading;
  double tracking = 0;
  double lineSpacing = 0;
  bool textSelectionEnabled = false;
  ScenePhase scenePhase = ScenePhase::active;
  DismissAction dismiss;
  OpenURLAction openURL;

  struct Object {
    void* pointer = nullptr;
    ObservableObject* observable = nullptr;
  };
  std::map<std::type_index, Object> objects;

  Color foregroundOrPrimary() const { return foreground.value_or(Color::primary()); }
  Color tintOrAccent() const { return tint.value_or(Color::accent()); }

  template <class T>
  void setObject(T& object) {
    Object o{static_cast<void*>(&object), nullptr};
    if constexpr (std::is_base_of_v<ObservableObject, T>) o.observable = &object;
    objects[std::type_index(typeid(T))] = o;
  }
  template <class T>
  const Object* object() const {
    auto it = objects.find(std::type_index(typeid(T)));
    return it == objects.end() ? nullptr : &it->second;
  }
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
