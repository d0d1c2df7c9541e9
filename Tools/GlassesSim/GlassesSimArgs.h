#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Tools/GlassesSim/GlassesProtocol.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro {

// The command line of ulvo-glasses-sim.
struct GlassesSimArgs {
  GlassesSimOptions options;
  GlassesProtocolOptions protocol;
  // The link-level stand-in of earlier tests: echo (unless --no-echo) instead of the protocol.
  bool echoMode = false;
  bool verbose = false;
  std::filesystem::path radioPath;  // empty: the default (RadioSocket::defaultPath)
  std::filesystem::path recordPath;
  bool help = false;
  bool version = false;

  // Nothing (with the reason in `error`) for an unknown option or a bad value.
  static std::optional<GlassesSimArgs> parse(int argc, const char* const* argv, std::string* error);
  static std::string usage();
};

}  // namespace tavro
