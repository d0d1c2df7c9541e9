#pragma once

#include <memory>

#include "Platform/Broadcast/BroadcastPickerView.h"

namespace tavro {

// Opens the system's broadcast sheet from the app with the cast extension chosen: an invisible
// picker control goes into the key window and its own button is tapped in code; the user then
// confirms the broadcast in the sheet, which starts the extension. Main thread only.
namespace BroadcastPicker {

// Replaces the picker of the last call with a new one (44 x 44 at the window's origin, nearly
// transparent, taking no touches) and taps its button; warns when it has none.
void show();
// The app's key window, whatever scene holds it; none when no window is key.
std::shared_ptr<HostWindow> keyWindow();
// The first button in a view tree, depth first, a view before its subviews.
std::shared_ptr<HostView> findButton(const std::shared_ptr<HostView>& view);
// The picker view of the last `show`, placed or not.
std::shared_ptr<BroadcastPickerView> current();

}  // namespace BroadcastPicker

}  // namespace tavro
