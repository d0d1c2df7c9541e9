#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// The system's screen-broadcast service as the app sees it: it starts the extension
// (UlvoTavroBroadcast) as a process of its own, tells it when the user pauses, resumes or stops
// the broadcast, and hears how it ended.
class BroadcastService final {
 public:
  // One running broadcast: the extension's process.
  class Broadcast final {
   public:
    ~Broadcast();
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    pid_t pid() const { return pid_; }
    void pause();
    void resume();
    // The user stops the broadcast in the system's controls.
    void finish();

    struct End {
      // The text the extension finished its broadcast with; none when the system ended it.
      std::optional<std::string> error;
    };
    // Waits for the extension to end its broadcast (real time); none on time-out.
    std::optional<End> waitEnd(std::chrono::milliseconds timeout);

   private:
    friend class BroadcastService;
    Broadcast(pid_t pid, int commandFd, int reportFd) : pid_(pid), commandFd_(commandFd), reportFd_(reportFd) {}
    void send(const char* line);

    pid_t pid_;
    int commandFd_;
    int reportFd_;
    std::string buffered_;
    std::optional<End> end_;
  };

  // The system's broadcast sheet, open until it is confirmed (the broadcast starts) or dismissed.
  class PickerSheet final {
   public:
    const std::string& preferredExtension() const { return preferred_; }
    bool isOpen() const { return open_; }
    std::unique_ptr<Broadcast> confirm();
    void dismiss() { open_ = false; }

   private:
    friend class BroadcastService;
    PickerSheet(std::string preferred, std::vector<std::string> args)
        : preferred_(std::move(preferred)), args_(std::move(args)) {}
    std::string preferred_;
    std::vector<std::string> args_;
    bool open_ = true;
  };

  // Where the extension's executable is: ULVO_BROADCAST_EXTENSION when set, else beside the
  // running program, else in the installed helpers' folder (libexec/ulvotavro, found from the
  // running program's folder), else the build tree's.
  static std::filesystem::path extensionPath();

  // Opens the sheet with `preferredExtension` chosen. `sourceArgs` choose what the service
  // captures (see UlvoTavroBroadcast --help).
  static PickerSheet showPicker(const std::string& preferredExtension, std::vector<std::string> sourceArgs = {});
  // A broadcast started without the app's picker (from the system's own controls).
  static std::unique_ptr<Broadcast> start(const std::vector<std::string>& sourceArgs = {});
};

}  // namespace tavro
