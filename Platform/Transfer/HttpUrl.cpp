/*
 * Lets libcurl parse a text and accepts it when both a scheme of http or https and a host that is
 * not empty come out.
 */
#include "Platform/Transfer/HttpUrl.h"

#include <curl/curl.h>

#include <memory>

namespace tavro::HttpUrl {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// Gives null when the address lacks the part; otherwise the caller owns libcurl's copy.
std::unique_ptr<char, TextFree> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return nullptr;
  return std::unique_ptr<char, TextFree>(text);
}

}  // namespace

bool isHttp(const std::string& text) {
  // c_str() would end at an embedded NUL, and what follows it would go unchecked.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return false;
  // Without a default scheme: "host/path" is not an absolute address.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host.get()[0] == '\0') return false;
  const std::string s = scheme.get();
  return s == "http" || s == "https";
}

}  // namespace tavro::HttpUrl
