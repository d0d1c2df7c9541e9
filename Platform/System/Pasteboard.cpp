/*
 * Passes one text at a time to and from SDL's clipboard, or a recorder's memory in tests.
 */
#include "Platform/System/Pasteboard.h"

#include <SDL.h>

namespace tavro {

void SdlPasteboard::setString(const std::string& text) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return;
  SDL_SetClipboardText(text.c_str());
}

std::optional<std::string> SdlPasteboard::string() {
  // SDL reports an empty clipboard text as no text, so an empty string reads back as none.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || !SDL_HasClipboardText()) return std::nullopt;
  char* text = SDL_GetClipboardText();
  if (!text) return std::nullopt;
  std::string out(text);
  // SDL allocated this buffer for the caller, so it is copied and then released with SDL's own
  // free.
  SDL_free(text);
  return out;
}

bool SdlPasteboard::hasStrings() {
  return SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_HasClipboardText();
}

void RecordingPasteboard::setString(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Logged before the refusal test, so `writes_` holds attempts, refused ones included.
  writes_.push_back(text);
  if (!refuses_) text_ = text;
}

std::optional<std::string> RecordingPasteboard::string() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool RecordingPasteboard::hasStrings() {
  std::lock_guard lock(mutex_);
  return text_.has_value();
}

void RecordingPasteboard::setRefuses(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_ = refuses;
  // Otherwise an older text would make a refused copy look successful to hasStrings.
  if (refuses) text_.reset();
}

std::vector<std::string> RecordingPasteboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tavro
