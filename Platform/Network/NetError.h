#pragma once

#include <stdexcept>
#include <string>

namespace tavro {

// A failure of a socket operation: the system's error number and its description.
class NetError final : public std::runtime_error {
 public:
  explicit NetError(int code);
  NetError(int code, const std::string& description);
  int code() const { return code_; }
  std::string description() const { return what(); }

 private:
  int code_;
};

}  // namespace tavro
