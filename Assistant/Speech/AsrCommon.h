#pragma once

// What the recognisers (Moonshine, Whisper, streaming Moonshine) and the speaker embedder share:
// whether a model file is there, their small JSON files and the whole numbers in them, the
// recognisers' error, and a run's output by name. For their .cpp files: it brings ONNX Runtime
// and JSON along, which the public headers keep out.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Ort.h"

namespace tavro::AsrCommon {

// The recognisers' error domain and code.
inline constexpr const char* DOMAIN = "UlvoAsr";
// Config files are a few kilobytes; nothing larger is parsed.
inline constexpr std::size_t MAX_JSON_BYTES = 4u << 20;

// True when the path names an existing entry that is not a folder (links are followed).
bool isFile(const std::filesystem::path& path);
// The JSON object in the file; absent when it is missing, unreadable, not JSON or no object.
std::optional<nlohmann::json> readJson(const std::filesystem::path& file);
// A JSON number as a whole number (a fraction dropped toward 0); absent for anything else and
// for numbers no signed 64-bit integer holds.
std::optional<std::int64_t> intValue(const nlohmann::json* value);
// The recognisers' error: domain "UlvoAsr", code 1.
DomainError err(const std::string& message);
// The output of a run under `name`, or err("no decoder output named <name>").
OnnxTensor out(const OnnxValues& outputs, const std::string& name);

}  // namespace tavro::AsrCommon
