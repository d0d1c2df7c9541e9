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
  // Offers `item`: the file it was saved to, or none when it could not be offered at all.
  virtual std::optional<std::filesystem::path> share(const ShareItem& item) = 0;
};

// The desktop's share sheet: the text is saved as a file in the app's Documents folder (named
// after the subject), and offered to `xdg-email` as an attachment when that program is there.
class DesktopShare final : public Share {
 public:
  std::optional<std::filesystem::path> share(const ShareItem& item) override;
  // The file the last share was saved to.
  std::optional<std::filesystem::path> lastFile() const;
  // A file name made of the subject's letters, digits, spaces, dashes and underscores only.
  static std::string fileNameFor(const std::string& subject);

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> last_;
};

// Keeps what it is given and says it saved each item as "shared/<n>.txt" (n from 1), writing
// nothing; told to refuse, it keeps nothing and offers nothing.
class RecordingShare final : public Share {
 public:
  std::optional<std::filesystem::path> share(const ShareItem& item) override;
  std::vector<ShareItem> items() const;
  void setRefuses(bool refuses);

 private:
  mutable std::mutex mutex_;
  std::vector<ShareItem> items_;
  bool refuses_ = false;
};

}  // namespace tavro
