/*
 * Gathers small helpers of which the readers are lenient and the output lookup is strict: a bad
 * file or number gives an absent value, while out throws the error that err builds.
 */
#include "Assistant/Speech/AsrCommon.h"

#include <sys/stat.h>

#include <cmath>

#include "Assistant/Inference/OnnxMetadata.h"
#include "Platform/Storage/Files.h"

namespace tavro::AsrCommon {

namespace fs = std::filesystem;

bool isFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

DomainError err(const std::string& message) {
  return DomainError(DOMAIN, 1, message);
}

OnnxTensor out(const OnnxValues& outputs, const std::string& name) {
  auto it = outputs.find(name);
  // A name that is present but holds a null tensor is treated as missing, so callers never receive
  // null.
  if (it == outputs.end() || !it->second) throw err("no decoder output named " + name);
  return it->second;
}

std::optional<nlohmann::json> readJson(const fs::path& file) {
  if (!isFile(file)) return std::nullopt;
  std::optional<Bytes> data = readWholeFile(file, MAX_JSON_BYTES);
  if (!data) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  // Valid JSON that is an array or a bare value is refused too.
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::optional<std::int64_t> intValue(const nlohmann::json* value) {
  return OnnxMetadata::intValue(value);
}

}  // namespace tavro::AsrCommon
