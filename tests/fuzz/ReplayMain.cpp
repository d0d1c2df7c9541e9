// Runs a fuzz target's entry point over every file of its seed corpus (a folder, or files
// given one by one), so that CTest replays the corpus without libFuzzer. A seed named *.hex holds
// its bytes as hexadecimal pairs (white space and # comments to the end of a line ignored), so
// that binary seeds can be read and reviewed as text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::optional<std::vector<std::uint8_t>> fromHex(const std::vector<std::uint8_t>& text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  bool comment = false;
  for (std::uint8_t c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
    } else if (std::isxdigit(c)) {
      const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<std::uint8_t>(high << 4 | v));
        high = -1;
      }
    } else if (!std::isspace(c)) {
      return std::nullopt;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.extension() == ".hex") {
      auto bytes = fromHex(data);
      if (!bytes) {
        std::fprintf(stderr, "%s: not hexadecimal pairs\n", f.c_str());
        return 1;
      }
      data = std::move(*bytes);
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
