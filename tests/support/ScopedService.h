#pragma once

#include <memory>
#include <utility>

namespace tavro::test {

// Installs a backend of a system service (a recorder) for the life of the object, and puts the
// one before back afterwards:
//   test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
//   ... pasteboard->writes() ...
template <class Service, class Backend>
class ScopedService {
 public:
  template <class... A>
  explicit ScopedService(A&&... args) : backend_(std::make_shared<Backend>(std::forward<A>(args)...)) {
    previous_ = Service::install(backend_);
  }
  ~ScopedService() { Service::install(previous_); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  Backend& operator*() { return *backend_; }
  Backend* operator->() { return backend_.get(); }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Service> previous_;
};

}  // namespace tavro::test
