#pragma once

#include <string>

namespace tavro {

// Receives the pieces of a streamed answer, in order, on the thread that generates.
class TokenCallback {
 public:
  virtual ~TokenCallback() = default;
  virtual void onToken(const std::string& piece) = 0;
};

}  // namespace tavro
