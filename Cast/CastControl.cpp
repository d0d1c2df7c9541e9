#include "Cast/CastControl.h"

#include "App/LinkLog.h"

namespace tavro {

namespace {

std::shared_ptr<CastControl>& testShared() {
  static std::shared_ptr<CastControl> control;
  return control;
}

}  // namespace

CastControl& CastControl::shared() {
  if (auto& t = testShared()) return *t;
  static std::shared_ptr<CastControl> control = make();
  return *control;
}

std::shared_ptr<CastControl> CastControl::make() {
  return std::shared_ptr<CastControl>(new CastControl());
}

void CastControl::setSharedForTesting(std::shared_ptr<CastControl> control) {
  testShared() = std::move(control);
}

const char* CastControl::name(Mode mode) {
  switch (mode) {
    case Mode::none: return "none";
    case Mode::receiving: return "receiving";
    case Mode::sending: return "sending";
  }
  return "?";
}

void CastControl::receive() {
  if (mode() != Mode::none) {
    stop();
    return;
  }
  LinkLog::note(tag, "receive: casting is not in this build yet");
}

void CastControl::sendScreen() {
  if (mode() != Mode::none) {
    stop();
    return;
  }
  LinkLog::note(tag, "sendScreen: casting is not in this build yet");
}

void CastControl::stop(const std::string& reason) {
  const Mode was = mode();
  mode = Mode::none;
  LinkLog::note(tag, std::string("cast stopped (was ") + name(was) + "): " + reason);
}

}  // namespace tavro
