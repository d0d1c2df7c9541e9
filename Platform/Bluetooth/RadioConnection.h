#pragma once

#include <functional>

#include "Platform/Bluetooth/RadioMessage.h"

namespace tavro {

// One endpoint's line to the simulated radio. Requests go out with `send`, in order; the radio's
// messages reach the receiver on the transport's own thread, in the order the radio sent them.
// When the radio goes away the receiver gets one message with op `radioLost`; a line that
// follows the radio (SharedRadio) later delivers `radioJoined` once it reaches a radio again,
// and the endpoint then opens itself anew.
class RadioConnection {
 public:
  using Receiver = std::function<void(RadioMessage)>;

  virtual ~RadioConnection() = default;

  // Set once, before the first `send`.
  virtual void setReceiver(Receiver receiver) = 0;
  virtual void send(RadioMessage message) = 0;
  // Leaves the radio; once it returns the receiver is not called again. Destruction closes.
  virtual void close() = 0;
};

}  // namespace tavro
