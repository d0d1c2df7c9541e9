/*
 * Loads, moves and frees one llama.cpp model with its context, and feeds the library's log into
 * the app's. Callers take a backend from wanted and pass it to load or ensureBackend; load reports
 * a first GPU attempt to Accel and repeats itself on the CPU when the GPU fails. The context keeps
 * a pointer to Flags, through which decoding threads learn that they must stop, so Flags has its
 * own lock while the rest relies on one call at a time.
 */
#include "Assistant/Language/LlamaCore.h"

#include <llama.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Utf8.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

std::atomic<bool> pretendGpu{false};

// Markers of informational llama.cpp lines worth keeping in the app's log.
constexpr std::array<const char*, 14> KEEP = {
    "assigned to device",  "model buffer size", "offload",    "CPU_Mapped", "Metal", "MTL",    "KV buffer size",
    "compute buffer size", "load_mode",         "flash_attn", "repack",     "error", "failed", "warning"};

// llama.cpp may deliver one line in several pieces; they gather here until a line break arrives.
struct LogAssembly {
  std::mutex lock;
  std::string line;
  unsigned level = 0;
};

LogAssembly& logAssembly() {
  static LogAssembly* a = new LogAssembly();  // llama.cpp may log while the process exits
  return *a;
}

void logCallback(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  LlamaCore::log(static_cast<int>(level), text);
}

void startBackends() {
  static std::once_flag once;
  // The log callback goes in before the backend starts, so start-up messages pass through the
  // filter too.
  std::call_once(once, [] {
    llama_log_set(logCallback, nullptr);
    llama_backend_init();
  });
}

// `fmt` must take a string, a double, an int and an unsigned, in this order. Text beyond 159
// characters is cut off.
std::string format(const char* fmt, const char* backend, double ms, int threads, unsigned nCtx) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, backend, ms, threads, nCtx);
  return buf;
}

double millisecondsSince(Instant start) {
  return std::chrono::duration<double, std::milli>(Clock::shared().now() - start).count();
}

}  // namespace

const char* LlamaCore::text(Backend backend) {
  return backend == Backend::gpu ? "Metal" : "CPU";
}

std::optional<LlamaCore::Backend> LlamaCore::backendNamed(const std::string& text) {
  if (text == "Metal") return Backend::gpu;
  if (text == "CPU") return Backend::cpu;
  return std::nullopt;
}

bool LlamaCore::Flags::abort() const {
  std::lock_guard guard(l_);
  return abort_;
}
void LlamaCore::Flags::setAbort(bool value) {
  std::lock_guard guard(l_);
  abort_ = value;
}
bool LlamaCore::Flags::armed() const {
  std::lock_guard guard(l_);
  return armed_;
}
void LlamaCore::Flags::setArmed(bool value) {
  std::lock_guard guard(l_);
  armed_ = value;
}
bool LlamaCore::Flags::onGpu() const {
  std::lock_guard guard(l_);
  return onGpu_;
}
void LlamaCore::Flags::setOnGpu(bool value) {
  std::lock_guard guard(l_);
  onGpu_ = value;
}

bool LlamaCore::Flags::shouldStop() const {
  bool stop, gpu;
  {
    std::lock_guard guard(l_);
    // An abort requested while unarmed stops nothing until the switch is armed.
    stop = abort_ && armed_;
    gpu = onGpu_;
  }
  // Accel takes its own lock: never with ours held.
  if (stop) return true;
  // Uses the recorded state because a decode polls this and must not wait for the main thread. An
  // unknown state stops a GPU decode; a CPU decode goes on in the background.
  return gpu && !Accel::appIsActiveCached();
}

// Returning true makes llama.cpp abandon the running computation.
bool LlamaCore::abortCallback(void* data) {
  if (!data) return false;
  return static_cast<const Flags*>(data)->shouldStop();
}

void LlamaCore::setTestPretendGpu(bool value) {
  pretendGpu = value;
}
bool LlamaCore::testPretendGpu() {
  return pretendGpu;
}

// Frees the context while flags_, which it points to, still exists.
LlamaCore::~LlamaCore() {
  release();
}

std::optional<ggml_backend_dev_t> LlamaCore::findGpuDevice(bool listDevices) {
  // ggml's device list is fixed once its backends are registered (before any model is loaded).
  static const std::vector<ggml_backend_dev_t> devices = [] {
    std::vector<ggml_backend_dev_t> out;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) out.push_back(ggml_backend_dev_get(i));
    return out;
  }();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ggml_backend_dev_t dev = devices[i];
    if (!dev) continue;
    enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
    if (listDevices) {
      LinkLog::note(TAG, "ggml device[" + std::to_string(i) + "] = " + ggml_backend_dev_name(dev) + " (" +
                             ggml_backend_dev_description(dev) + ")");
    }
    // Integrated GPUs count as well, and the first match in ggml's order wins.
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return dev;
  }
  // This build of ggml registers no GPU backend. When the platform still reports a GPU (tests),
  // it stands in as a device outside ggml's list: an empty device list with every layer
  // "offloaded", which llama.cpp runs on the CPU while everything else treats it as the GPU.
  if (Accel::hasMetal()) return static_cast<ggml_backend_dev_t>(nullptr);
  return std::nullopt;
}

bool LlamaCore::load(const std::string& path, Backend requested) {
  startBackends();
  // The old model goes first, so two are not in memory at once; the price is that a failed load
  // leaves none.
  release();
  // llama.cpp would wait for ever to read a FIFO: only regular files (or links to them) go in.
  std::error_code ec;
  // A missing path passes this check and fails at the model load below.
  if (std::filesystem::exists(path, ec) && !isRegularFile(path)) {
    LinkLog::error(TAG, "not loading " + path + ": not a regular file");
    return false;
  }
  llama_model_params modelParams = llama_model_default_params();
  // llama.cpp reads this list up to the first null. The second entry ends it after one GPU; with
  // both null the list is empty and no device is used.
  std::array<ggml_backend_dev_t, 2> devices = {nullptr, nullptr};
  Backend use = Backend::cpu;
  if (requested == Backend::gpu) {
    if (auto dev = findGpuDevice(true)) {
      devices[0] = *dev;
      use = Backend::gpu;
    } else if (testPretendGpu()) {
      use = Backend::gpu;
    } else {
      LinkLog::warn(TAG, "Metal requested but no GPU device registered — using the CPU");
    }
  }
  modelParams.devices = devices.data();
  modelParams.n_gpu_layers = use == Backend::gpu ? 99 : 0;

  // A crash during this load must be visible at the next start.
  const bool probe = use == Backend::gpu && !testPretendGpu() && Accel::verdict() != Accel::GPU;
  // Written before the load, since a process killed inside it could not write anything afterwards.
  if (probe) Accel::markProbing();

  LinkLog::note(TAG, "Loading neural model from " + path + " on " + text(use) + "...");
  const Instant start = Clock::shared().now();
  llama_model* model = llama_model_load_from_file(path.c_str(), modelParams);
  if (!model) {
    LinkLog::error(TAG, "llama_model_load_from_file failed for: " + path + " (" + text(use) + ")");
    // The retry asks for the CPU, and a CPU failure ends here, so load calls itself once at most.
    if (use == Backend::cpu) return false;
    // Only a probe settles the verdict. If the GPU was already proven, "gpu" stays on file and a
    // later load may try it again.
    if (probe) Accel::probeFinished(false);
    return load(path, Backend::cpu);
  }
  model_ = model;
  vocab_ = llama_model_get_vocab(model);

  const int threads = QwenEngine::performanceCoreCount();
  llama_context_params ctxParams = llama_context_default_params();
  ctxParams.n_ctx = N_CTX;
  ctxParams.n_batch = N_BATCH;
  ctxParams.n_ubatch = N_BATCH;
  ctxParams.n_threads = threads;
  ctxParams.n_threads_batch = threads;
  ctxParams.abort_callback = abortCallback;
  // The context holds this address until release; the class cannot be copied, so flags_ stays
  // where it is.
  ctxParams.abort_callback_data = &flags_;
  ctxParams.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
  if (use == Backend::cpu) {
    // Nothing to offload to: keep the KV cache and host operations where the weights are.
    ctxParams.offload_kqv = false;
    ctxParams.op_offload = false;
  }
  llama_context* ctx = llama_init_from_model(model, ctxParams);
  if (!ctx) {
    LinkLog::error(TAG, std::string("llama_init_from_model failed (") + text(use) + ")");
    llama_model_free(model_);
    // Cleared because the retry starts with release, which would otherwise free the same model
    // twice.
    model_ = nullptr;
    vocab_ = nullptr;
    if (use == Backend::cpu) return false;
    if (probe) Accel::probeFinished(false);
    return load(path, Backend::cpu);
  }
  ctx_ = ctx;
  backend_ = use;
  // From here on shouldStop also watches the foreground state if the model runs on the GPU.
  flags_.setOnGpu(use == Backend::gpu);
  modelPath_ = path;
  // The new context has an empty KV cache, and this list must match it.
  cachedTokens_.clear();
  thinkChecked_ = false;
  // A successful load does not close its probe: the verdict stays "probing" and this stays false.
  // Loads without a probe, CPU ones included, need no proof.
  metalProven_ = !probe;
  isLoaded_ = true;
  LinkLog::note(TAG, format("LLM ready on %s in %.0f ms (threads %d, n_ctx %u)", text(use), millisecondsSince(start),
                            threads, N_CTX));
  return true;
}

// The context is freed before the model it was made from. Repeated calls are harmless because
// freed pointers become null. modelPath_ must stay, as ensureBackend hands it to load by reference
// and load calls this before using the path.
void LlamaCore::release() {
  cachedTokens_.clear();
  if (ctx_) {
    llama_free(ctx_);
    ctx_ = nullptr;
  }
  if (model_) {
    llama_model_free(model_);
    model_ = nullptr;
  }
  vocab_ = nullptr;
  isLoaded_ = false;
  flags_.setOnGpu(false);
}

LlamaCore::Backend LlamaCore::wanted() {
  // The foreground is asked second, so a possible wait for the main thread happens only when the
  // GPU is an option.
  return Accel::decide() == Accel::GPU && Accel::appIsActive() ? Backend::gpu : Backend::cpu;
}

// True means that a model is loaded, not that it runs on `want`: with no GPU it stays put, and
// load may have fallen back to the CPU. Callers read backend() for the outcome. A move reloads the
// file and empties the KV cache.
bool LlamaCore::ensureBackend(Backend want) {
  if (!isLoaded_) return false;
  if (backend_ == want) return true;
  // The load below lists the devices; this check only asks whether there is somewhere to go.
  if (want == Backend::gpu && !findGpuDevice(false) && !testPretendGpu()) return true;
  LinkLog::note(TAG, std::string("switching the LLM ") + text(backend_) + " → " + text(want) + " (app " +
                         (Accel::appIsActiveCached() ? "active" : "not active") + ")");
  return load(modelPath_, want);
}

// "models/small.gguf" gives "small"; the suffix match is case-sensitive. After release the last
// loaded file is still named.
std::string LlamaCore::modelLabel() const {
  std::string name = std::filesystem::path(modelPath_).filename().string();
  const std::string suffix = ".gguf";
  if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
  return name.empty() ? "no model" : name;
}

void LlamaCore::log(int level, const std::string& text) {
  std::string line;
  unsigned lineLevel;
  {
    LogAssembly& a = logAssembly();
    std::lock_guard guard(a.lock);
    // A continuation keeps the level of the line it extends. Stored as a level, its value 5 would
    // pass the error test below: a warning piece "a" followed by a continuation "b\n" must come
    // out as the warning "ab".
    if (level != GGML_LOG_LEVEL_CONT) a.level = static_cast<unsigned>(level);
    a.line += text;
    if (a.line.empty() || a.line.back() != '\n') return;
    // The finished line is taken out under the lock and logged after it is released.
    line = Utf8::trim(a.line);
    lineLevel = a.level;
    a.line.clear();
  }
  // Buffers of size zero are reported by lines with this ending and tell nothing.
  if (line.empty() || lineLevel == GGML_LOG_LEVEL_DEBUG || line.ends_with(" 0.00 MiB")) return;
  const char* tag = "LlamaCore";
  if (lineLevel >= GGML_LOG_LEVEL_ERROR) {
    LinkLog::error(tag, line);
  } else if (lineLevel == GGML_LOG_LEVEL_WARN) {
    LinkLog::warn(tag, line);
  } else {
    // Informational lines need a marker to be kept, and returning at the first match logs a line
    // with several markers once.
    for (const char* marker : KEEP) {
      if (line.find(marker) != std::string::npos) {
        LinkLog::note(tag, line);
        return;
      }
    }
  }
}

}  // namespace tavro
