#pragma once

#include <cstdint>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// Receives the link events of the Bluetooth central, always on the central's queue. Receivers
// that work on other threads move the work there and never block the queue.
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  // The companion service is ready; messages are cut for `mtu`.
  virtual void linkUp(const std::string& peer, int mtu) = 0;
  // One complete incoming message.
  virtual void linkMessage(std::uint8_t op, const Bytes& payload) = 0;
  // A link that was up went down, for this reason.
  virtual void linkDown(const std::string& why) = 0;
  // What the central is doing while there is no link, or why it cannot.
  virtual void linkSearching(const std::string& status) = 0;
};

}  // namespace tavro
