#pragma once

#include <filesystem>
#include <optional>

namespace tavro {

// The models folder alone, below the engines that read from it and the catalogue that fills it
// (its own library, tavro_models_dir): "ai" in the app's Application Support folder (in the
// temporary folder when that cannot be had), created with its parents and excluded from backup
// on first use.
class ModelsFolder {
 public:
  // When set, `dir()` returns this folder instead of the standard one. Set before first use; no
  // lock.
  static inline std::optional<std::filesystem::path> rootOverride;

  static std::filesystem::path dir();
};

}  // namespace tavro
