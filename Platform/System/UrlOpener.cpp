/*
 * Sorts each address before anything leaves the app: the settings address goes to the application,
 * a web address to the subclass's launch, and the rest is refused. The caller's completion is
 * wrapped in onMain, so a launch may report from whatever thread it likes. The desktop launch
 * starts a program and judges it by how it ends, while the recording one stores the address and
 * answers with a preset verdict.
 */
#include "Platform/System/UrlOpener.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/System/Program.h"

namespace tavro {

namespace {

// A program that fails within this time could not open the address; one still running then has
// taken it (a browser started in the foreground).
constexpr auto LAUNCH_VERDICT = std::chrono::seconds(3);

void onMain(const UrlOpener::Completion& completion, bool accepted) {
  if (!completion) return;
  if (DispatchQueue::isMainThread()) {
    completion(accepted);
  } else {
    DispatchQueue::main().async([completion, accepted] { completion(accepted); });
  }
}

}  // namespace

bool UrlOpener::isWebAddress(const std::string& url) {
  std::string lower(url.size(), '\0');
  std::transform(url.begin(), url.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::size_t rest = 0;
  if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    rest = 8;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;  // no host
  // The bytes are compared as unsigned, so those of UTF-8 text (0x80 and up) pass.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

void UrlOpener::open(const std::string& url, Completion completion) {
  if (url == Application::OPEN_SETTINGS_URL) {
    Application::shared().openAppSettings();
    onMain(completion, true);
    return;
  }
  if (!isWebAddress(url)) {
    onMain(completion, false);
    return;
  }
  launch(url, [completion](bool accepted) { onMain(completion, accepted); });
}

DesktopUrlOpener::DesktopUrlOpener(std::string program, bool needsDisplay)
    : program_(std::move(program)), needsDisplay_(needsDisplay) {}

void DesktopUrlOpener::launch(const std::string& url, Completion done) {
  if (needsDisplay_ && !Program::hasDisplay()) {
    done(false);
    return;
  }
  auto pid = Program::start({program_, url});
  if (!pid) {
    done(false);
    return;
  }
  // The verdict waits on another thread, so the main queue never blocks on the browser.
  std::thread([pid = *pid, done = std::move(done)] {
    auto status = Program::waitFor(pid, LAUNCH_VERDICT);
    // No status within the limit counts as taken, just as status 0 does.
    done(!status || *status == 0);
  }).detach();
}

std::vector<std::string> RecordingUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingUrlOpener::setAccepts(bool accepts) {
  std::lock_guard lock(mutex_);
  accepts_ = accepts;
}

void RecordingUrlOpener::launch(const std::string& url, Completion done) {
  bool accepts = false;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    accepts = accepts_;
  }
  // Called with the lock released, so a completion that runs at once can call opened or setAccepts
  // without a deadlock.
  done(accepts);
}

}  // namespace tavro
