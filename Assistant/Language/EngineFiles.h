#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro {

// Where the language engine keeps its own files, and how it reads its small text ones.
namespace EngineFiles {

// The app's support folder, or the temporary folder when there is none yet.
std::filesystem::path folder();
// The file's text: none when it cannot be read, is over 1 MiB or is not UTF-8.
std::optional<std::string> readText(const std::filesystem::path& file);

}  // namespace EngineFiles

}  // namespace tavro
