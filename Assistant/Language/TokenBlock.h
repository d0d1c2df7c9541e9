/*
 * Adapts a callable to the TokenCallback interface, so that a lambda can receive streamed pieces;
 * onToken throws std::bad_function_call if the function is empty.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "Assistant/Language/TokenCallback.h"

namespace tavro {

// A TokenCallback around one function.
class TokenBlock final : public TokenCallback {
 public:
  explicit TokenBlock(std::function<void(const std::string&)> body) : body_(std::move(body)) {}
  void onToken(const std::string& piece) override { body_(piece); }

 private:
  const std::function<void(const std::string&)> body_;
};

}  // namespace tavro
