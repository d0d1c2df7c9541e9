#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "App/AppDelegate.h"
#include "Cast/CastControl.h"
#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "Platform/UI/Tree/Element.h"
#include "UI/Shell/Kit/Route.h"

namespace tavro {

// The app: its delegate and the three long-lived objects every screen shares (the session with
// the glasses, the cast controller and location sharing), taken from their process-wide
// instances the first time the scene needs them, and its one scene: the root view with the three
// in its environment.
class UlvoTavroApp {
 public:
  // An object taken lazily from a closure and kept for the scene's life.
  template <class T>
  class Kept {
   public:
    explicit Kept(std::function<T&()> take) : take_(std::move(take)) {}
    T& get() {
      if (!object_) object_ = &take_();
      return *object_;
    }

   private:
    std::function<T&()> take_;
    T* object_ = nullptr;
  };

  UlvoTavroApp();

  AppDelegate& delegate() { return *delegate_; }
  // The window's content: RootView with the companion, the cast controller and location sharing,
  // attached in that order.
  ui::Element body();
  // Screens pushed on the navigation stack when the window opens (--open), the last on top.
  void setOpened(std::vector<Route> routes) { opened_ = std::move(routes); }

  // The process's run: the launch, then the window until it closes. Returns the exit status.
  static int main(int argc, char** argv);

 private:
  std::unique_ptr<AppDelegate> delegate_;
  Kept<Companion> companion_;
  Kept<CastControl> cast_;
  Kept<PhoneLocation> location_;
  std::vector<Route> opened_;
};

}  // namespace tavro
