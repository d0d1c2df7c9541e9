#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Storage/AppPaths.h"

namespace tavro::test {

// A user id the password database does not know. Tests that run as root become it in a death
// test's child, to lose root's rights over files or to have no home folder at all.
inline uid_t unknownUser() {
  uid_t id = 54321;
  while (::getpwuid(id)) ++id;
  return id;
}

// Becomes that user, group first; false when the system refuses.
inline bool becomeUser(uid_t id) {
  return ::setgid(id) == 0 && ::setuid(id) == 0;
}

// Forgets every variable that names a folder, and the tests' own root, so that only the password
// database can give a home folder.
inline void forgetHomeFolders() {
  for (const char* v : {"HOME", "ULVO_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  AppPaths::overrideRoot({});
}

}  // namespace tavro::test
