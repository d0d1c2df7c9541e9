#pragma once

#include <filesystem>
#include <optional>

namespace tavro {

// The model catalogue. For now only its root: the models folder every model path starts at.
class PhoneModels {
 public:
  static constexpr const char* TAG = "PhoneModels";

  // When set, `dir()` returns this folder instead of the standard one. Set before first use;
  // it carries no lock.
  static inline std::optional<std::filesystem::path> rootOverride;

  // The models folder: "ai" in the app's Application Support folder (in the temporary folder
  // when that cannot be had), created with its parents and excluded from backup on first use.
  static std::filesystem::path dir();
};

}  // namespace tavro
