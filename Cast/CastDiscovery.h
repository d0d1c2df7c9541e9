#pragma once

#include <memory>

namespace tavro {

// Finds the glasses' cast endpoint on the local network. Discovery is not in the app yet: this
// stand-in logs that a search was asked for and stopped.
class CastDiscovery final {
 public:
  static constexpr const char* TAG = "VeziDiveNsd";

  static std::shared_ptr<CastDiscovery> make();
  // Stops any previous run and starts a new one.
  void start();
  // Stops what runs; safe when nothing does.
  void stop();

 private:
  CastDiscovery() = default;
  bool running_ = false;
};

}  // namespace tavro
