#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Link/Companion.h"
#include "Link/PadLink.h"
#include "Link/PhoneLocation.h"
#include "Platform/Observe/Subject.h"

namespace tavro {

// A person's console on a companion session: prints what the session publishes (phase, status,
// acknowledgements, settings replies, keyboard focus, sightings, location streaming) and turns
// typed commands into the session's operations. Runs on the main queue.
class CompanionConsole {
 public:
  using Printer = std::function<void(const std::string& line)>;

  CompanionConsole(std::shared_ptr<Companion> companion, Printer print);
  ~CompanionConsole();
  CompanionConsole(const CompanionConsole&) = delete;
  CompanionConsole& operator=(const CompanionConsole&) = delete;

  // Runs one command line; returns what to print (empty for nothing). "quit" sets `quitting`.
  std::string command(const std::string& line);
  bool quitting() const { return quit_; }
  static std::string help();

 private:
  std::string padCommand(std::istringstream& in);
  std::string cfgCommand(std::istringstream& in);
  std::string pairCommand(std::istringstream& in);
  void seen(const std::vector<SeenGlasses>& list);
  std::string state() const;

  std::shared_ptr<Companion> companion_;
  std::shared_ptr<PadLink> pad_;
  Printer print_;
  std::vector<Subscription> subscriptions_;
  std::vector<SeenGlasses> sightings_;
  bool pairWithFirst_ = false;
  std::string lastPhase_;
  std::int64_t cfgToken_ = 1000000;  // the glasses-settings screens' count
  bool quit_ = false;
};

}  // namespace tavro
