/*
 * Pairs an error number with its text, from strerror unless the caller brings one.
 */
#include "Platform/Network/NetError.h"

#include <cstring>

namespace tavro {

NetError::NetError(int code) : std::runtime_error(std::strerror(code)), code_(code) {}
NetError::NetError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}

}  // namespace tavro
