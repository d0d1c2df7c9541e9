/*
 * Steps the count before returning it, so the first token is 1000001.
 */
#include "UI/Settings/CfgToken.h"

namespace tavro::CfgToken {

std::int64_t n = 1000000;

std::int64_t next() {
  return ++n;
}

}  // namespace tavro::CfgToken
