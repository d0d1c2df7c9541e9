/*
 * Saves the shared text under a name built from the subject and the time, then hands the file to
 * the mail program when there is a display. The returned path says that the file was written;
 * whether the mail program started is not reported.
 */
#include "Platform/System/Share.h"

#include <cctype>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/Program.h"

namespace tavro {

namespace {

constexpr std::size_t MAX_NAME = 60;

}  // namespace

std::string DesktopShare::fileNameFor(const std::string& subject) {
  // The subject is the user's text: it names a file only through these characters, so it can
  // never leave the folder or hide as a dot file.
  std::string name;
  // Set while characters are being dropped. The space is added when the next kept one arrives, so
  // a run gives one space and none leads or trails: "Re: a/b!" becomes "Re a b".
  bool gap = false;
  // Unsigned, because isalnum is undefined for negative char values.
  for (unsigned char c : subject) {
    bool keep = std::isalnum(c) || c == '-' || c == '_';
    if (keep) {
      if (gap && !name.empty()) name += ' ';
      name += char(c);
      gap = false;
    } else {
      gap = true;
    }
    if (name.size() >= MAX_NAME) break;
  }
  return name.empty() ? "shared" : name;
}

std::optional<std::filesystem::path> DesktopShare::share(const ShareItem& item) {
  const auto folder = AppPaths::documents();
  // The milliseconds keep shares of the same subject at different times in separate files.
  const std::string stamp = std::to_string(Clock::shared().wallMs());
  const auto path = folder / (fileNameFor(item.subject) + " " + stamp + ".txt");
  if (!writeFileAtomically(path, Bytes(item.text.begin(), item.text.end()), 0600)) return std::nullopt;
  {
    // Locked for the assignment alone, not during the file write or the program start.
    std::lock_guard lock(mutex_);
    last_ = path;
  }
  if (Program::hasDisplay() && Program::find("xdg-email")) {
    Program::start({"xdg-email", "--subject", item.subject, "--body", item.message, "--attach", path.string()});
  }
  return path;
}

std::optional<std::filesystem::path> DesktopShare::lastFile() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::optional<std::filesystem::path> RecordingShare::share(const ShareItem& item) {
  std::lock_guard lock(mutex_);
  if (refuses_) return std::nullopt;
  items_.push_back(item);
  // The size after the push is the item's number, so the first is 1.
  return std::filesystem::path("shared") / (std::to_string(items_.size()) + ".txt");
}

void RecordingShare::setRefuses(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_ = refuses;
}

std::vector<ShareItem> RecordingShare::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace tavro
