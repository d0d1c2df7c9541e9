#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/System/Service.h"

namespace tavro {

// Opens web addresses in the user's browser. Only http and https addresses are handed on; the
// app's settings page (`Application::OPEN_SETTINGS_URL`) goes to `Application::openAppSettings`;
// any other address is refused. The completion learns, on the main queue, whether the address was
// taken.
class DesktopUrlOpener;

class UrlOpener : public InstalledService<UrlOpener, DesktopUrlOpener> {
 public:
  using Completion = std::function<void(bool accepted)>;
  virtual ~UrlOpener() = default;

  void open(const std::string& url, Completion completion = {});
  // An absolute http or https address with a host, and nothing in it a browser's command line
  // could take for something else (no white space or control characters).
  static bool isWebAddress(const std::string& url);

 protected:
  // Hands on a checked web address. `done` may be called from any thread.
  virtual void launch(const std::string& url, Completion done) = 0;
};

// `xdg-open` with the address as its one argument. Refused when there is no graphical session,
// when the program cannot be started, or when it ends with a failure within a few seconds.
class DesktopUrlOpener final : public UrlOpener {
 public:
  explicit DesktopUrlOpener(std::string program = "xdg-open", bool needsDisplay = true);

 protected:
  void launch(const std::string& url, Completion done) override;

 private:
  std::string program_;
  bool needsDisplay_;
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  explicit RecordingUrlOpener(bool accepts = true) : accepts_(accepts) {}
  // The addresses handed on (refused ones never get here).
  std::vector<std::string> opened() const;
  void setAccepts(bool accepts);

 protected:
  void launch(const std::string& url, Completion done) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool accepts_;
};

}  // namespace tavro
