#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Base/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

class Companion;

// Turns the touchpad's gestures, keys and keyboard edits into PAD messages. Pointer motion is
// summed and sent at most once per 16 ms frame, clamped; motion the link refuses stays pending
// and goes with the next frame. Everything runs on the serial queue "tavro-pad", in call order.
// Held by shared ownership: a job on the queue (a frame flush, a click's release) keeps the link
// alive until it has run, so releasing a screen never leaves one on freed memory.
class PadLink final : public std::enable_shared_from_this<PadLink> {
 public:
  // Android key-event codes.
  struct Key {
    static constexpr std::int64_t HOME = 3;
    static constexpr std::int64_t BACK = 4;
    static constexpr std::int64_t DPAD_UP = 19;
    static constexpr std::int64_t DPAD_DOWN = 20;
    static constexpr std::int64_t DPAD_LEFT = 21;
    static constexpr std::int64_t DPAD_RIGHT = 22;
    static constexpr std::int64_t VOLUME_UP = 24;
    static constexpr std::int64_t VOLUME_DOWN = 25;
    static constexpr std::int64_t ENTER = 66;
    static constexpr std::int64_t MEDIA_PLAY_PAUSE = 85;
    Key() = delete;
  };
  // Re-centres the glasses' view; not an Android code.
  static constexpr std::int64_t KEY_RECENTER = 0xFF01;

  static constexpr Duration FRAME = std::chrono::milliseconds(16);
  static constexpr Duration CLICK_HOLD = std::chrono::milliseconds(40);
  static constexpr std::int64_t MOTION_LIMIT = 32000;
  static constexpr std::int64_t SCROLL_LIMIT = 127;

  static std::shared_ptr<PadLink> make();
  PadLink(const PadLink&) = delete;
  PadLink& operator=(const PadLink&) = delete;

  // Every operation returns at once; its work runs on the queue.
  void attach(std::shared_ptr<Companion> companion);
  void move(std::int64_t dx, std::int64_t dy);
  void button(std::int64_t code, bool down);
  void click(std::int64_t code);
  void page(std::int64_t dx, std::int64_t dy);
  void scroll(std::int64_t dx, std::int64_t dy);
  void key(std::int64_t code);
  void edit(std::int64_t start, std::int64_t end, const std::string& text);
  void select(std::int64_t start, std::int64_t end);
  void session(bool on);

  // The payloads, as the glasses read them.
  static Bytes movePacket(std::int64_t dx, std::int64_t dy);
  static std::int64_t clamp16(std::int64_t v);

  DispatchQueue& queue() { return io_; }

 private:
  PadLink() = default;
  // On the queue.
  void schedule();
  void flush();
  void flushNow();
  bool send(const Bytes& payload, bool motion = false);

  std::shared_ptr<Companion> companion_;
  std::int64_t pdx_ = 0;
  std::int64_t pdy_ = 0;
  bool flushQueued_ = false;
  // Last member: destroyed first, so a job still running finds the fields alive.
  DispatchQueue io_{"tavro-pad"};
};

}  // namespace tavro
