#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Bluetooth/SimRadio.h"

namespace tavro {

// Serves a simulated radio to other processes of the same user over a Unix socket: every
// accepted connection is one endpoint of the radio, and leaves it when the peer closes. Each
// client has a thread of its own, joined as soon as its peer has gone; at most MAX_CLIENTS are
// served at once, and a connection beyond them is closed at once with a warning on standard
// error.
class RadioSocketServer {
 public:
  static constexpr std::size_t MAX_CLIENTS = 64;

  // Takes the lock "<path>.lock" and binds `path`, private to the user (a stale socket file left
  // by a process that ended is replaced); null when another process holds the lock or serves
  // there, or the socket cannot be made (the reason in `why`). The lock is held while serving.
  // `servedElsewhere` tells the first case (someone else serves or is about to) from the others.
  static std::unique_ptr<RadioSocketServer> serve(std::shared_ptr<SimRadio> radio, const std::filesystem::path& path,
                                                  std::string* why = nullptr, bool* servedElsewhere = nullptr);
  // Stops accepting, removes the socket file, closes every connection (their endpoints leave the
  // radio) and gives the lock back.
  ~RadioSocketServer();
  RadioSocketServer(const RadioSocketServer&) = delete;
  RadioSocketServer& operator=(const RadioSocketServer&) = delete;

  const std::filesystem::path& path() const;
  // Connections open right now.
  std::size_t clients() const;

  struct Impl;

 private:
  explicit RadioSocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro
