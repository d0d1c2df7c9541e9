#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro {

// The speech-model root: the folder under which the router looks for Moonshine folders
// ("moonshine") and Whisper packs ("whisper"). Until the assistant sets it, it is the models
// folder; the first read without a root fixes that default for good.
class AsrPaths {
 public:
  static std::string defaultDir();
  static void setDefaultDir(const std::string& path);

  // Sets the root to `path` as given, unless it is absent or blank (white space and line
  // breaks only), which changes nothing.
  static void setRoot(const std::optional<std::string>& path);

  // The root as a folder location: appending a name yields an entry inside it.
  static std::filesystem::path root();

  // Forgets the root, so the next read takes the models folder again.
  static void resetForTesting();
};

}  // namespace tavro
