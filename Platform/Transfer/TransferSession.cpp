/*
 * Owns the engine that does a download session's work and passes each public call on to it. The
 * constructor settles the store folder, then makes the engine and opens it; the destructor closes
 * it.
 */
#include "Platform/Transfer/TransferSession.h"

#include "Platform/Storage/AppPaths.h"
#include "Platform/Transfer/TransferEngine.h"

namespace tavro {

namespace fs = std::filesystem;

// Names are compared case by case, so "content-range" does not find "Content-Range". A field that
// is there with an empty value gives an empty string, not none.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

fs::path TransferSession::defaultStoreFolder(const std::string& identifier) {
  return AppPaths::applicationSupport() / "transfers" / identifier;
}

TransferSession::TransferSession(TransferConfiguration configuration, TransferDelegate& delegate,
                                 DispatchQueue& delegateQueue) {
  // This must come before the configuration is moved into the engine, which therefore receives a
  // folder that is already resolved.
  if (configuration.storeFolder.empty()) configuration.storeFolder = defaultStoreFolder(configuration.identifier);
  engine_ = std::make_shared<TransferEngine>(std::move(configuration), delegate, delegateQueue);
  engine_->open();
}

// The engine is held by a shared pointer, so dropping this reference need not destroy it; the
// explicit close ends its work at this point either way.
TransferSession::~TransferSession() {
  engine_->close();
}

const TransferConfiguration& TransferSession::configuration() const {
  return engine_->configuration();
}

std::shared_ptr<DownloadTask> TransferSession::downloadTask(HttpRequest request, std::optional<BodyTarget> target) {
  return engine_->makeTask(std::move(request), std::move(target));
}

std::shared_ptr<DownloadTask> TransferSession::downloadTask(const Bytes& resumeData, std::optional<BodyTarget> target) {
  return engine_->makeTask(resumeData, std::move(target));
}

void TransferSession::getTasks(std::function<void(std::vector<std::shared_ptr<DownloadTask>>)> completion) {
  engine_->getTasks(std::move(completion));
}

bool TransferSession::holdsStore() const {
  return engine_->holdsStore();
}

}  // namespace tavro
