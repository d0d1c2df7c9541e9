#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/System/Service.h"

namespace tavro {

// What a screen hands to the system's share sheet: a plain text, with a subject and a message
// for the programs that send it on.
struct ShareItem {
  std::string text;
  std::string subject;
  std::string message;
  friend bool operator==(const ShareItem&, const ShareItem&) = default;
};

class DesktopShare;

class Share : public InstalledService<Share, DesktopShare> {
 public:
  virtual ~Share() = default;
  // Offers `item`; false when it could not be offered at all.
  virtual bool share(const ShareItem& item) = 0;
};

// The desktop's share sheet: the text is saved as a file in the app's Documents folder (named
// after the subject), and offered to `xdg-email` as an attachment when that program is there.
class DesktopShare final : public Share {
 public:
  bool share(const ShareItem& item) override;
  // The file the last share was saved to.
  std::optional<std::filesystem::path> lastFile() const;
  // A file name made of the subject's letters, digits, spaces, dashes and underscores only.
  static std::string fileNameFor(const std::string& subject);

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> last_;
};

class RecordingShare final : public Share {
 public:
  bool share(const ShareItem& item) override;
  std::vector<ShareItem> items() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ShareItem> items_;
};

}  // namespace tavro
