#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/Bluetooth/RadioConnection.h"

struct sockaddr_un;

namespace tavro {

// The simulated radio across processes: one process serves it on a Unix socket
// (RadioSocketServer), the others reach it through connections made here. Each frame on the
// socket is a 32-bit big-endian length and one encoded RadioMessage.
class RadioSocket {
 public:
  // $ULVO_RADIO_SOCKET when set, else "radio.sock" in the user's runtime folder.
  static std::filesystem::path defaultPath();

  // A connection to the radio served at `path`; null when nobody serves it (with the reason in
  // `why` when given).
  static std::shared_ptr<RadioConnection> connect(const std::filesystem::path& path, std::string* why = nullptr);

  // An endpoint on the process's shared radio at `path` (SharedRadio: served here or joined, and
  // followed when its server changes). When the path can be neither served nor joined, the reason
  // goes to standard error and the endpoint is on a radio of its own that reports Bluetooth as
  // unsupported.
  static std::shared_ptr<RadioConnection> join(const std::filesystem::path& path);

  // The address of the socket at `path`; false when the path is empty or too long for one.
  static bool socketAddress(const std::filesystem::path& path, sockaddr_un& address);
  // Whether the process at the other end of the connected socket runs as this user: both ends
  // talk only to their own user's processes.
  static bool sameUser(int fd);

  // Frame helpers shared by both ends.
  static bool writeFrame(int fd, const RadioMessage& message);
  // Reads one frame; false at the end of the stream or on a malformed frame.
  static bool readFrame(int fd, RadioMessage& message);
  // The body length a frame's 4-byte header announces; none for a length no frame has (0, or
  // more than RadioMessage::MAX_ENCODED).
  static std::optional<std::size_t> frameLength(std::span<const std::uint8_t, 4> header);
};

}  // namespace tavro
