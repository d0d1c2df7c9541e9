#pragma once

// What the fuzz targets share: a check that stops the run with the broken rule named, and a
// scratch folder for parsers that read files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace tavro::fuzz {

// Stops the run (libFuzzer keeps the input) when a rule that every accepted input must keep is
// broken.
inline void check(bool ok, const char* rule) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", rule);
  std::fflush(stderr);
  __builtin_trap();
}

inline std::string_view text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A folder of the process's own under the temporary folder, removed at exit.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return std::filesystem::path(pattern);
  }();
  static const struct Remove {
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove;
  return dir;
}

// Writes the bytes to `name` in the scratch folder (or a sub-folder of it) and returns its path.
inline std::filesystem::path writeScratch(const std::filesystem::path& name, std::span<const std::uint8_t> data) {
  const std::filesystem::path path = scratch() / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  check(static_cast<bool>(out), "the scratch file was written");
  return path;
}

// A single line: not empty and free of line breaks (the texts the log and the screens show).
inline bool oneLine(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos;
}

}  // namespace tavro::fuzz
