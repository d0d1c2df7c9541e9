#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tavro {

// Notifications between processes that carry no data, only a name: a post rewrites one small
// file per name in a shared folder, and every observer of that name in any process watching the
// folder hears it (inotify, one delivery thread per process). Posts that follow each other
// faster than the observer runs may be heard once. A notification posted while nobody observes
// is lost.
class NotifyCenter final {
 public:
  using Handler = std::function<void()>;

  // Observes `name` in `folder` for as long as the object lives. The handler runs on the
  // delivery thread "notify-center".
  class Observer final {
   public:
    Observer(const std::filesystem::path& folder, const std::string& name, Handler handler);
    // After this returns no handler call of this observer runs: a call in progress is waited for,
    // unless the observer is dropped on the delivery thread itself (from inside a handler).
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

   private:
    std::uint64_t id_ = 0;
  };

  static void post(const std::filesystem::path& folder, const std::string& name);
};

}  // namespace tavro
