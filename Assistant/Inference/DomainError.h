#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tavro {

// An error the speech and translation engines raise themselves: a domain ("UlvoAsr", "Ort",
// "OnnxMetadata", ...), a small code per cause, and the description that ends up in log lines.
class DomainError : public std::runtime_error {
 public:
  // The domain and code of a model or tokenizer file that is not there.
  static constexpr const char* FILE_DOMAIN = "File";
  static constexpr int NO_SUCH_FILE = 4;
  // A model or tokenizer path that names something other than a regular file (a FIFO, a device).
  static constexpr int NOT_A_REGULAR_FILE = 5;

  DomainError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  static DomainError noSuchFile(const std::string& description) {
    return DomainError(FILE_DOMAIN, NO_SUCH_FILE, description);
  }

  static DomainError notARegularFile(const std::string& path) {
    return DomainError(FILE_DOMAIN, NOT_A_REGULAR_FILE, path + ": not a regular file");
  }

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  std::string description() const { return what(); }

 private:
  std::string domain_;
  int code_;
};

}  // namespace tavro
