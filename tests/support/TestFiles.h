#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Base/Bytes.h"

namespace tavro::test {

// Writes a fixture file, making its folder first.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline void writeBytes(const std::filesystem::path& file, const Bytes& data) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A FIFO at `file` (its folder made first); false when it cannot be made.
inline bool makeFifo(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  return ::mkfifo(file.c_str(), 0600) == 0;
}

// Runs `work` on a thread of its own and tells whether it ended within `limit`. Work that is
// stuck reading the FIFO `fifo` is then set free (a writer comes and goes, so the read ends), so
// that a regression fails the test rather than hanging it.
inline bool endsWithin(std::chrono::milliseconds limit, const std::filesystem::path& fifo, std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  runner.join();
  done.get();  // what the work threw
  return ended;
}

}  // namespace tavro::test
