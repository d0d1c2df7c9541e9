#include "Cast/CastDiscovery.h"

#include "App/LinkLog.h"

namespace tavro {

std::shared_ptr<CastDiscovery> CastDiscovery::make() {
  return std::shared_ptr<CastDiscovery>(new CastDiscovery());
}

void CastDiscovery::start() {
  stop();
  running_ = true;
  LinkLog::note(TAG, "start: looking for the glasses' cast endpoint is not in this build yet");
}

void CastDiscovery::stop() {
  if (!running_) return;
  running_ = false;
  LinkLog::note(TAG, "stop");
}

}  // namespace tavro
