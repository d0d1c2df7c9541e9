#pragma once

namespace tavro::ui {

// A blurred, translucent backdrop: what lies behind shows through softened and tinted, lighter
// in the light appearance and darker in the dark one.
enum class Material { ultraThin, thin, regular, thick };

}  // namespace tavro::ui
