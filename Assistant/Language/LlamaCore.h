#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_vocab;
struct llama_sampler;
struct ggml_backend_device;

namespace tavro {

// The driver of llama.cpp: at most one GGUF model and one context made from it, on the GPU (every
// layer offloaded) or the CPU. Not locked: its owner, QwenEngine, runs one call at a time.
class LlamaCore final {
 public:
  enum class Backend { gpu, cpu };
  // "Metal" or "CPU": how logs and reports name a backend.
  static const char* text(Backend backend);
  // The backend whose text is exactly `text`.
  static std::optional<Backend> backendNamed(const std::string& text);

  // The abort switch that llama.cpp polls while it decodes, shared with its threads.
  class Flags final {
   public:
    bool abort() const;
    void setAbort(bool value);
    bool armed() const;
    void setArmed(bool value);
    bool onGpu() const;
    void setOnGpu(bool value);
    // An armed stop of the wearer, or a GPU decode while the app is not known to be in front.
    bool shouldStop() const;

   private:
    mutable std::mutex l_;
    bool abort_ = false;
    bool armed_ = false;
    bool onGpu_ = false;
  };

  static constexpr const char* TAG = "QwenEngine";
  static constexpr std::uint32_t N_CTX = 4096;
  static constexpr std::uint32_t N_BATCH = 512;
  static constexpr int MAX_NEW_TOKENS = 256;

  // Test switch: behave as if a GPU device were present and never open a probe.
  static void setTestPretendGpu(bool value);
  static bool testPretendGpu();
  // Benchmark switches: keep sampling past an end-of-generation token, and cap the answer at
  // `maxNewTokens` steps (0 restores MAX_NEW_TOKENS), so that every run has the same length.
  static void setTestIgnoreEog(bool value);
  static void setTestMaxNewTokens(int maxNewTokens);

  LlamaCore() = default;
  ~LlamaCore();
  LlamaCore(const LlamaCore&) = delete;
  LlamaCore& operator=(const LlamaCore&) = delete;

  // Frees what is loaded, then loads the file on `requested`, falling back to the CPU when the
  // GPU fails. False leaves nothing loaded.
  bool load(const std::string& path, Backend requested);
  void release();
  // The GPU when Accel decides so and the app is in the foreground, else the CPU.
  static Backend wanted();
  // Moves the loaded model to `want` when it runs elsewhere; false when nothing is loaded or the
  // reload failed.
  bool ensureBackend(Backend want);
  // The loaded file's name without ".gguf", or "no model".
  std::string modelLabel() const;

  Flags& flags() { return flags_; }
  bool isLoaded() const { return isLoaded_; }
  // Readable from any thread (the engine reports it while an answer runs).
  Backend backend() const { return backend_.load(); }
  const std::string& modelPath() const { return modelPath_; }
  bool metalProven() const { return metalProven_; }
  // Tokens whose KV entries sit in the context for sequence 0, in position order.
  const std::vector<std::int32_t>& cachedTokens() const { return cachedTokens_; }

  // Streams the answer to `onToken` on the calling thread. Failures reach it as fixed texts, and
  // then the result is false; true when the model ran (also when the wearer stopped it). With
  // `prefillOnly` the prompt is only decoded into the KV cache. The oldest exchanges of
  // `history` are left out while the prompt and the answer's room would overflow the context.
  bool generate(const std::string& system, const std::string& user, const std::vector<std::string>& history,
                const std::function<void(const std::string&)>& onToken, bool prefillOnly = false);
  std::string buildPrompt(const std::string& system, const std::string& user, const std::vector<std::string>& history);
  // A prompt and its tokens, built from a history of which the oldest `dropped` exchanges were
  // left out.
  struct FittedPrompt {
    std::string text;
    std::vector<std::int32_t> tokens;
    std::size_t dropped = 0;
  };
  // The prompt with the whole history when it and `reserve` more tokens fit the context; else
  // without as few of the history's oldest exchanges (pairs of texts) as it takes to fit, or
  // without all of them when even that does not fit.
  FittedPrompt fitPrompt(const std::string& system, const std::string& user, const std::vector<std::string>& history,
                         std::size_t reserve);
  std::vector<std::int32_t> tokenize(const std::string& text);
  // Takes from the front of `bytes` everything before a trailing incomplete UTF-8 sequence, as
  // text (ill-formed parts replaced); none when only an incomplete sequence is there.
  static std::optional<std::string> takeCompleteUTF8(std::string& bytes);

  // llama.cpp's log, filtered into the app's log (ggml levels: 1 debug, 2 info, 3 warn, 4 error,
  // 5 continuation of the previous line).
  static void log(int level, const std::string& text);

 private:
  // The first GPU among ggml's devices; with `listDevices` every device looked at is logged.
  static std::optional<ggml_backend_device*> findGpuDevice(bool listDevices);
  static bool abortCallback(void* data);
  bool hasThinkToken();
  std::string composePrompt(const std::string& system, const std::string& user, const std::vector<std::string>& history,
                            bool quiet);
  llama_sampler* makeSampler();
  std::int32_t sync(const std::vector<std::int32_t>& tokens, bool quiet = false);
  std::int32_t syncSafely(const std::vector<std::int32_t>& tokens, bool quiet = false);
  std::string piece(std::int32_t token);

  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  bool isLoaded_ = false;
  std::atomic<Backend> backend_{Backend::cpu};
  std::string modelPath_;
  bool thinkChecked_ = false;
  bool thinkPresent_ = false;
  std::vector<std::int32_t> cachedTokens_;
  bool metalProven_ = false;
  Flags flags_;
};

}  // namespace tavro
