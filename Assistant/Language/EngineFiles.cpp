/*
 * Picks the engine's folder afresh at each call and reads small text files from it, turning
 * oversized or invalid content into no value.
 */
#include "Assistant/Language/EngineFiles.h"

#include "Base/Utf8.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro::EngineFiles {

namespace fs = std::filesystem;

fs::path folder() {
  fs::path dir = AppPaths::applicationSupport();
  std::error_code ec;
  // A failed check sets `ec` instead of throwing and also leads here.
  if (!fs::is_directory(dir, ec)) dir = AppPaths::temporary();
  return dir;
}

std::optional<std::string> readText(const fs::path& file) {
  auto bytes = readWholeFile(file, 1 << 20);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!Utf8::isValid(text)) return std::nullopt;
  return text;
}

}  // namespace tavro::EngineFiles
