#include "Assistant/Speech/AsrCommon.h"

#include <sys/stat.h>

#include <cmath>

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
  if (it == outputs.end() || !it->second) throw err("no decoder output named " + name);
  return it->second;
}

std::optional<nlohmann::json> readJson(const fs::path& file) {
  if (!isFile(file)) return std::nullopt;
  std::optional<Bytes> data = readWholeFile(file, MAX_JSON_BYTES);
  if (!data) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::optional<std::int64_t> intValue(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace tavro::AsrCommon
