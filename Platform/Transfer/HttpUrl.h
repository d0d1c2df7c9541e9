#pragma once

#include <string>

namespace tavro {

namespace HttpUrl {

// Whether the text is an absolute http or https address with a host, as libcurl parses it.
bool isHttp(const std::string& text);

}  // namespace HttpUrl

}  // namespace tavro
