#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavro {

// A service published through the Avahi daemon for as long as the object lives (the simulated
// glasses' cast receiver). Publishing happens on Avahi's own thread once the daemon answers.
class DnsSdPublication final {
 public:
  // None, with the reason in `why`, when no daemon can be reached.
  static std::unique_ptr<DnsSdPublication> publish(const std::string& name, const std::string& type, std::uint16_t port,
                                                   std::string* why = nullptr);
  ~DnsSdPublication();
  DnsSdPublication(const DnsSdPublication&) = delete;
  DnsSdPublication& operator=(const DnsSdPublication&) = delete;

  struct State;

 private:
  explicit DnsSdPublication(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tavro
