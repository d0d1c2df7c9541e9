/*
 * Wraps the label in a button that presents the items as a menu, using the acting node's frame and
 * environment.
 */
#include "Platform/UI/Menu.h"

#include "Platform/UI/Button.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/Presentation.h"
#include "Platform/UI/ViewTree.h"

namespace tavro::ui {

Menu::Menu(Elements items, Element label)
    : Element(Button::acting(
          [items](Node& at) { at.tree().presentations().presentMenu(at.frame(), items, at.envPtr(), {}); },
          std::move(label))) {}

}  // namespace tavro::ui
