/*
 * Binds the default encoder factories to concrete classes, so callers of the interfaces need
 * neither class's header.
 */
#include "UlvoTavroBroadcast/AacEncoder.h"
#include "UlvoTavroBroadcast/ScreenEncoder.h"

namespace tavro {

std::unique_ptr<VideoEncoding> makeScreenEncoder() {
  return std::make_unique<ScreenEncoder>();
}

std::unique_ptr<AudioEncoding> makeAppAudioEncoder() {
  return std::make_unique<AacEncoder>();
}

}  // namespace tavro
