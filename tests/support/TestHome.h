#pragma once

#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"

namespace tavro::test {

// Gives the app a fresh, empty home folder for the life of the object.
class ScopedAppHome {
 public:
  ScopedAppHome() : folder_("ulvotavro-home") {
    AppPaths::overrideRoot(folder_.path());
    UserDefaults::resetSharedForTesting();
  }
  ~ScopedAppHome() {
    UserDefaults::resetSharedForTesting();
    AppPaths::overrideRoot({});
  }
  ScopedAppHome(const ScopedAppHome&) = delete;
  ScopedAppHome& operator=(const ScopedAppHome&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

}  // namespace tavro::test
