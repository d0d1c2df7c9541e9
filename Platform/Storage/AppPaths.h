#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavro {

// The app's folders. By default they follow the XDG base directories:
//   Application Support  $XDG_DATA_HOME/ulvotavro            (~/.local/share/ulvotavro)
//   Documents            $XDG_DATA_HOME/ulvotavro/Documents
//   preferences          $XDG_CONFIG_HOME/ulvotavro           (~/.config/ulvotavro)
//   caches               $XDG_CACHE_HOME/ulvotavro/app        (~/.cache/ulvotavro/app)
//   temporary            $XDG_CACHE_HOME/ulvotavro/tmp        (private, 0700)
//   app groups           $XDG_DATA_HOME/ulvotavro/groups/<id>  (made 0700)
//   keychain             $XDG_DATA_HOME/ulvotavro/keychain    (private, 0700)
// With ULVO_HOME set (tests, several instances side by side) everything lives under that folder.
// Each accessor creates its folder on first use; a folder that cannot be made is still returned.
// A folder that needs the home folder when there is none throws NoHomeFolder: nothing falls
// back to a shared place such as /tmp, which other users could prepare.
class AppPaths {
 public:
  class NoHomeFolder : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The user's home folder: HOME when it is an absolute path, else the folder the password
  // database names for this user; none when neither gives one.
  static std::optional<std::filesystem::path> home();

  static std::filesystem::path applicationSupport();
  static std::filesystem::path documents();
  static std::filesystem::path preferences();
  static std::filesystem::path caches();
  static std::filesystem::path temporary();
  static std::filesystem::path appGroup(const std::string& groupId);
  static std::filesystem::path keychain();
  // The per-user runtime folder for sockets ($XDG_RUNTIME_DIR/ulvotavro, else the temporary folder).
  static std::filesystem::path runtime();

  // The app's read-only resources (string tables, images, glasses settings, the model manifest):
  // ULVO_RESOURCES when set; else, for an installed program, the resources' folder of the
  // installed tree it runs from (<prefix>/share/com.kestrova.ulvo.tavro, found from the program's
  // own folder, never the app's data folder); else the resources folder of the source tree the
  // build was made from.
  static std::filesystem::path resources();
  // The installed resources' folder as found from the running program's folder, empty for a
  // program that is not installed (one in the build tree).
  static std::filesystem::path installedResources();
  // The folder of the running program's executable, empty when it cannot be told.
  static std::filesystem::path programFolder();

  // Puts every folder under `root` (as ULVO_HOME does); an empty path returns to the environment.
  static void overrideRoot(const std::filesystem::path& root);
};

}  // namespace tavro
