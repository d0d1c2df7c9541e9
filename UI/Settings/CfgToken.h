#pragma once

#include <cstdint>

namespace tavro {

// Numbers the requests of the glasses settings browser. One count for the whole process, shared by
// every instance of the browser and never reset, so a reply meant for an earlier instance can
// never match a later one's request. It is apart from the session's own request count, which
// starts at 1: these start above a million. Main thread only.
namespace CfgToken {

// The last token handed out; the first request of the process takes one more than this.
extern std::int64_t n;
// Counts one request on and returns its token.
std::int64_t next();

}  // namespace CfgToken

}  // namespace tavro
