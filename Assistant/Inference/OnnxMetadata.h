#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro {

// Reads the custom metadata properties of an ONNX model file without a runtime session and
// without reading the file: it walks the top level of the ModelProto and moves its position past
// every field but the properties, so the graph and its weights are never read.
class OnnxMetadata final {
 public:
  static constexpr const char* DOMAIN = "OnnxMetadata";
  static constexpr std::size_t CHUNK = 65536;

  using Dict = std::map<std::string, std::string>;

  // The reader's own failure. Its text reads as the case and its payload: truncated("eof at 12"),
  // badWire(3).
  class Failure : public std::runtime_error {
   public:
    enum class Kind { truncated, badWire };
    static Failure truncated(const std::string& where);
    static Failure badWire(int wireType);
    Kind kind() const { return kind_; }
    // The text of a truncation, empty for a wire-type failure.
    const std::string& where() const { return where_; }
    int wireType() const { return wireType_; }

   private:
    Failure(Kind kind, std::string where, int wireType, const std::string& text)
        : std::runtime_error(text), kind_(kind), where_(std::move(where)), wireType_(wireType) {}
    Kind kind_;
    std::string where_;
    int wireType_;
  };

  // The properties of the file; empty when it has none. Throws `Failure`, or a system error when
  // the file cannot be opened, positioned or read.
  static Dict read(const std::filesystem::path& path);

  // The value as a whole decimal number, or the missing-key error ("metadata '<key>' missing").
  static std::int64_t intValue(const Dict& meta, const std::string& key);
  static std::int64_t intValue(const Dict& meta, const std::string& key, std::int64_t fallback);
  // A number of a model's JSON side files (config.json, translator_config.json) as a whole number
  // (a fraction dropped toward 0); absent for anything else and for numbers no signed 64-bit
  // integer holds.
  static std::optional<std::int64_t> intValue(const nlohmann::json* value);
  // The comma-separated numbers of the value; parts that are no number are left out.
  static std::vector<float> floats(const Dict& meta, const std::string& key);

 private:
  static std::optional<std::int64_t> parseInt(const std::string& text);
};

}  // namespace tavro
