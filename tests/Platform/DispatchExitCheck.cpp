// A queue owned by an object that lives until the process ends, made before any queue existed
// (as a service's single instance is): the exit destroys it after everything made later, and the
// process must still end cleanly.
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace {

struct Service {
  std::unique_ptr<tavro::DispatchQueue> queue;
};

Service& service() {
  static Service s;
  return s;
}

}  // namespace

int main() {
  Service& s = service();
  s.queue = std::make_unique<tavro::DispatchQueue>("exit-check");
  s.queue->sync([] {});
  return 0;
}
