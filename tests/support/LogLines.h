#pragma once

#include <string>
#include <vector>

#include "Platform/Log/LinkLog.h"

namespace tavro::test {

// The lines of a text without their line feeds; a final line feed ends the last line and adds
// no empty one.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The app log's lines without their time stamps: "L Tag: message".
inline std::vector<std::string> logLines() {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(LinkLog::text())) {
    // "MM-dd HH:mm:ss.SSS " is 19 characters.
    out.push_back(line.size() > 19 ? line.substr(19) : line);
  }
  return out;
}

// The lines of one tag, as "L message".
inline std::vector<std::string> logLinesOf(const std::string& tag) {
  std::vector<std::string> out;
  const std::string mark = " " + tag + ": ";
  for (const std::string& line : logLines()) {
    if (line.size() > 2 && line.compare(1, mark.size(), mark) == 0) {
      out.push_back(line.substr(0, 1) + " " + line.substr(1 + mark.size()));
    }
  }
  return out;
}

// How many times `needle` stands anywhere in the log.
inline int countInLog(const std::string& needle) {
  const std::string text = LinkLog::text();
  int n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

}  // namespace tavro::test
