#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Observe/Published.h"

namespace tavro {

// The controller of screen casting, both ways, as the screens see it: which cast runs and the
// latest notice for the user. Casting itself is not in the app yet: this stand-in keeps the
// state the screens read, and every start or stop is logged as a feature still to come. Main
// thread only.
class CastControl final : public ObservableObject {
 public:
  enum class Mode { none, receiving, sending };

  static constexpr const char* tag = "VeziDiveControl";
  static constexpr const char* DEFAULT_STOP = "Stop was pressed";

  // The process's controller, made on first use.
  static CastControl& shared();
  static std::shared_ptr<CastControl> make();
  // Tests: what `shared` returns from now on; null returns to the process's own.
  static void setSharedForTesting(std::shared_ptr<CastControl> control);
  ~CastControl() = default;
  CastControl(const CastControl&) = delete;
  CastControl& operator=(const CastControl&) = delete;

  Published<Mode> mode{this, Mode::none};
  Published<std::optional<std::string>> message{this, std::nullopt};

  // Starts a glasses-to-phone cast; stops the one running instead, if any.
  void receive();
  // Starts a phone-to-glasses cast; stops the one running instead, if any.
  void sendScreen();
  // Ends whatever runs.
  void stop(const std::string& reason = DEFAULT_STOP);

  static const char* name(Mode mode);

 private:
  CastControl() = default;
};

}  // namespace tavro
