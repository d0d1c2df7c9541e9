#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// What a button is for: alerts and dialogs place and colour their buttons by it.
enum class ButtonRole { none, destructive, cancel };

// A title with a system symbol beside it (menus and lists show both).
class Label : public Element {
 public:
  Label(std::string title, std::string systemImage);
  const std::string& title() const { return title_; }
  const std::string& systemImage() const { return symbol_; }

 private:
  std::string title_;
  std::string symbol_;
};

// What a button style draws from: the label, whether a finger holds the button down now, its
// role, and whether it takes presses.
struct ButtonStyleConfiguration {
  Element label;
  bool isPressed = false;
  ButtonRole role = ButtonRole::none;
  bool isEnabled = true;
};

// The look of buttons: `.buttonStyle(S())` sets it for every button below.
//
//   struct Squeeze : ButtonStyle {
//     Element makeBody(const ButtonStyleConfiguration& c) const override {
//       return c.label.scaleEffect(c.isPressed ? 0.96 : 1).animation(Animation::spring(0.2, 0), c.isPressed);
//     }
//   };
class ButtonStyle {
 public:
  virtual ~ButtonStyle() = default;
  virtual Element makeBody(const ButtonStyleConfiguration& configuration) const = 0;
};

// The platform's own look: the label in the tint (red for a destructive role, grey while
// disabled), dimmed while pressed; in a list row the row lights up instead.
class DefaultButtonStyle final : public ButtonStyle {
 public:
  Element makeBody(const ButtonStyleConfiguration& configuration) const override;
};

// The label as it is, with no feedback of its own.
class PlainButtonStyle final : public ButtonStyle {
 public:
  Element makeBody(const ButtonStyleConfiguration& configuration) const override;
};

// A control that runs its action once per completed press: the touch lands on it and lifts
// inside it. A press that leaves the button and lifts outside does nothing; a disabled button
// takes no presses. Its look comes from the environment's button style.
class Button : public Element {
 public:
  Button(std::string title, std::function<void()> action);
  Button(std::string title, ButtonRole role, std::function<void()> action);
  Button(std::function<void()> action, Element label);
  Button(ButtonRole role, std::function<void()> action, Element label);
  Button(const Label& label, std::function<void()> action, ButtonRole role = ButtonRole::none);

  // Buttons that act on where they stand (links, menus, share controls): `action` is given the
  // button's node.
  static Element acting(std::function<void(Node& button)> action, Element label, ButtonRole role = ButtonRole::none,
                        std::optional<std::string> title = std::nullopt, std::string systemImage = {},
                        bool isLink = false);
};

// What a button element says about itself (alerts and menus build their rows from it).
struct ButtonInfo {
  std::string title;
  std::string systemImage;
  ButtonRole role = ButtonRole::none;
  // Runs the button's action as a press would.
  std::function<void(Node* at)> press;
};
std::optional<ButtonInfo> buttonInfo(const Element& element);

// Whether the button `node` stands for is held down now (tests).
bool isButtonPressed(const Node& node);

}  // namespace tavro::ui
