/*
 * Makes a menu out of an acting button whose press presents the items at the button's frame, with
 * the button's own environment.
 */
#include "Platform/UI/Controls/Menu.h"

#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

Menu::Menu(Elements items, Element label)
    : Element(Button::acting(
          [items](Node& at) { at.tree().presentations().presentMenu(at.frame(), items, at.envPtr(), {}); },
          std::move(label))) {}

}  // namespace tavro::ui
