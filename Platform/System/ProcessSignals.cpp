/*
 * Sets SIGPIPE to ignored for the whole process, a setting that programs it starts inherit.
 */
#include "Platform/System/ProcessSignals.h"

#include <signal.h>

namespace tavro {

void ProcessSignals::ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tavro
