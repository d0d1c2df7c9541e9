#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tavro {

// Observes one notification between the app and the extension for as long as the object lives.
// The handler runs synchronously on the delivery thread; one that touches state of a queue hops
// there itself. Destroying the object ends the observation: no handler call runs after the
// destructor returns.
class DarwinNotify final {
 public:
  DarwinNotify(std::string name, std::function<void()> handler);
  ~DarwinNotify();
  DarwinNotify(const DarwinNotify&) = delete;
  DarwinNotify& operator=(const DarwinNotify&) = delete;

  // Tells every observer of `name`, in this process and the other, to look at the keys now.
  static void post(const std::string& name);

  const std::string name;
  const std::function<void()> handler;

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
};

}  // namespace tavro
