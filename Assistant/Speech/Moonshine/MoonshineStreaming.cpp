/*
 * Recognises speech while it is still arriving, using five models that run in a chain. push()
 * sends a chunk through the front end and collects feature frames; update() passes the frames that
 * are ready through the encoder and adapter into a growing memory, then decode() reads that whole
 * memory and rewrites the text. Tokens considered settled are fed back as a prefix, so each update
 * mostly decodes the new end. Callers push repeatedly, call update(false) as they go and
 * update(true) at the end, and reset() before another utterance. One mutex guards all of this
 * state.
 */
#include "Assistant/Speech/Moonshine/MoonshineStreaming.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// The length of the front end's sample state. resetLocked() sizes the buffer with it and push()
// declares the tensor shape with it, so the two have to agree.
constexpr std::int64_t SAMPLE_BUFFER = 79;

// Ties a JSON key to the Config member it fills and to the range accepted for it, so that open()
// can check all keys in one loop.
struct Key {
  const char* name;
  std::int64_t MoonshineStreaming::Config::*field;
  std::int64_t least;  // sizes must be at least 1; the lookahead may be 0; ids are free
  std::int64_t most;
};

constexpr std::int64_t FREE = std::numeric_limits<std::int64_t>::max();

const std::array<Key, 9>& keys() {
  using C = MoonshineStreaming::Config;
  static const std::array<Key, 9> k{{
      {"encoder_dim", &C::encDim, 1, 1 << 16},
      {"depth", &C::depth, 1, 1 << 10},
      {"nheads", &C::heads, 1, 1 << 10},
      {"head_dim", &C::headDim, 1, 1 << 13},
      {"d_model_frontend", &C::dModelFrontend, 1, 1 << 20},
      {"c1", &C::c1, 1, 1 << 20},
      {"total_lookahead", &C::lookahead, 0, 1 << 20},
      {"bos_id", &C::bosId, std::numeric_limits<std::int64_t>::min(), FREE},
      {"eos_id", &C::eosId, std::numeric_limits<std::int64_t>::min(), FREE},
  }};
  return k;
}

// A missing key and a value that is no usable number look the same to the caller: both come back
// absent.
std::optional<std::int64_t> configInt(const nlohmann::json& config, const char* key) {
  return AsrCommon::intValue(config.contains(key) ? &config[key] : nullptr);
}

}  // namespace

std::shared_ptr<MoonshineStreaming> MoonshineStreaming::open(const fs::path& folder, std::int64_t threads) {
  auto config = AsrCommon::readJson(folder / "streaming_config.json");
  if (!config) throw AsrCommon::err("no streaming_config.json in " + folder.string());
  // Every size below shapes a state buffer or a tensor: a zero or negative one, or one past any
  // real model, is refused here instead of reaching an allocation.
  Config c;
  for (const Key& key : keys()) {
    auto v = configInt(*config, key.name);
    // An absent key keeps the default that Config was built with.
    if (!v) continue;
    if (*v < key.least || *v > key.most) {
      throw AsrCommon::err("streaming_config.json: " + std::string(key.name) + " " + std::to_string(*v) +
                           " is out of range");
    }
    c.*key.field = *v;
  }
  const std::int64_t t0 = asrNowMs();
  std::vector<OnnxSessionPtr> sessions;
  // The order is fixed: the constructor takes the sessions by position, from s[0] for the front
  // end to s[4] for the decoder.
  for (const char* name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    fs::path file = folder / (std::string(name) + ".ort");
    // The format is chosen per model, so one folder may mix .ort and .onnx files.
    if (!AsrCommon::isFile(file)) file = folder / (std::string(name) + ".onnx");
    if (!AsrCommon::isFile(file)) throw DomainError::noSuchFile(name);
    const std::int64_t t = asrNowMs();
    sessions.push_back(Ort::session(file.string(), std::string("moonstream ") + name, threads));
    LinkLog::note(TAG, std::string(name) + ": session built in " + std::to_string(asrNowMs() - t) + " ms (CPU)");
  }
  auto tok = MoonshineTokenizer::load(folder);
  // Logs what the file says, not what is in use: a key that is absent shows as 0 even though
  // Config supplies a default.
  LinkLog::note(TAG, "open: depth=" + std::to_string(configInt(*config, "depth").value_or(0)) +
                         " encDim=" + std::to_string(configInt(*config, "encoder_dim").value_or(0)) +
                         " lookahead=" + std::to_string(configInt(*config, "total_lookahead").value_or(0)) + " in " +
                         std::to_string(asrNowMs() - t0) + " ms");
  return std::shared_ptr<MoonshineStreaming>(new MoonshineStreaming(std::move(sessions), std::move(tok), c));
}

// The left context grows with the encoder's depth, 16 frames for each layer: a depth of 6 gives 96
// frames. update() encodes that many old frames again ahead of the new ones.
MoonshineStreaming::MoonshineStreaming(std::vector<OnnxSessionPtr> s, std::shared_ptr<const MoonshineTokenizer> tok,
                                       Config config)
    : frontend_(s[0]),
      encoder_(s[1]),
      adapter_(s[2]),
      crossKv_(s[3]),
      decoder_(s[4]),
      tok_(std::move(tok)),
      c_(config),
      leftContext_(16 * config.depth) {
  // Needs no lock, as no other thread can hold the object yet. It also gives the front-end states
  // their sizes, which takeState() later insists on.
  resetLocked();
}

void MoonshineStreaming::reset() {
  std::lock_guard guard(lock_);
  resetLocked();
}

// Expects lock_ to be held once the object is shared. The front-end states return to zeros at full
// size, while the collected frames, memory and tokens are emptied. memDim_ stays, because it
// depends on the model and not on the utterance.
void MoonshineStreaming::resetLocked() {
  sampleBuffer_.assign(SAMPLE_BUFFER, 0.0f);
  sampleLen_.assign(1, 0);
  conv1_.assign(static_cast<std::size_t>(c_.dModelFrontend * 4), 0.0f);
  conv2_.assign(static_cast<std::size_t>(c_.c1 * 4), 0.0f);
  frameCount_.assign(1, 0);
  feats_.clear();
  featCount_ = 0;
  memory_.clear();
  memCount_ = 0;
  emitted_ = 0;
  posOffset_ = 0;
  settled_.clear();
  text_.clear();
  cross_.reset();
}

// Drops only the sessions and the cross cache. The last text and the frame counts can still be
// read, while push() with samples and update() raise an error.
void MoonshineStreaming::close() {
  std::lock_guard guard(lock_);
  cross_.reset();
  frontend_.reset();
  encoder_.reset();
  adapter_.reset();
  crossKv_.reset();
  decoder_.reset();
}

std::string MoonshineStreaming::text() {
  std::lock_guard guard(lock_);
  return text_;
}

std::int64_t MoonshineStreaming::memoryFrames() {
  std::lock_guard guard(lock_);
  return memCount_;
}

float MoonshineStreaming::settledSeconds() {
  std::lock_guard guard(lock_);
  // Each memory frame stands for 20 ms, so 150 frames are 3 seconds. Frames still held back for
  // lookahead are not included.
  return static_cast<float>(memCount_) * 0.02f;
}

bool MoonshineStreaming::shouldRoll(std::int64_t frames) {
  std::lock_guard guard(lock_);
  // Only a test: nothing is discarded here. A limit of 0 or less selects the built-in cap.
  return memCount_ >= (frames <= 0 ? MEMORY_CAP_FRAMES : frames);
}

// A front-end state must come back as large as it went in: it is fed again at the next push.
template <typename T>
void MoonshineStreaming::takeState(const OnnxValues& outputs, const char* name, std::vector<T>& into) {
  const OnnxTensor& tensor = AsrCommon::out(outputs, name);
  std::vector<T> next;
  if constexpr (std::is_same_v<T, float>) {
    next = Ort::toFloats(tensor);
  } else {
    next = Ort::toInt64s(tensor);
  }
  // Compared before the assignment, so a state of the wrong size never replaces the current one.
  if (next.size() != into.size()) {
    throw AsrCommon::err(std::string("front end state ") + name + " holds " + std::to_string(next.size()) +
                         " values, not " + std::to_string(into.size()));
  }
  into = std::move(next);
}

void MoonshineStreaming::push(std::span<const float> samples, std::int64_t offset, std::int64_t count) {
  std::lock_guard guard(lock_);
  if (count <= 0) return;
  if (!frontend_) throw AsrCommon::err("streaming engine is closed");
  // Written as a subtraction so that offset + count can't overflow; the offset is checked first,
  // which keeps the difference from going negative. With 1600 samples and offset 1200, a count of
  // 400 passes and 401 is refused.
  if (offset < 0 || offset > static_cast<std::int64_t>(samples.size()) ||
      count > static_cast<std::int64_t>(samples.size()) - offset) {
    throw AsrCommon::err("push range outside the samples");
  }
  const std::int64_t t0 = asrNowMs();
  OnnxValues in;
  in.emplace(
      "audio_chunk",
      Ort::floats(samples.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)), {1, count}));
  in.emplace("sample_buffer", Ort::floats(sampleBuffer_, {1, SAMPLE_BUFFER}));
  in.emplace("sample_len", Ort::int64s(sampleLen_, {1}));
  in.emplace("conv1_buffer", Ort::floats(conv1_, {1, c_.dModelFrontend, 4}));
  in.emplace("conv2_buffer", Ort::floats(conv2_, {1, c_.c1, 4}));
  in.emplace("frame_count", Ort::int64s(frameCount_, {1}));
  OnnxValues result = Ort::run(*frontend_, in);

  OnnxTensor features = AsrCommon::out(result, "features");
  std::vector<std::int64_t> shape = Ort::shape(features);
  const std::int64_t k = shape.size() >= 2 ? shape[1] : 0;
  if (k > 0) {
    std::vector<float> values = Ort::toFloats(features);
    // Dividing avoids overflow in k * encDim. With a width of 320, six frames need 1920 values;
    // 1919 make only five whole rows and are refused.
    if (k > static_cast<std::int64_t>(values.size()) / c_.encDim) {
      throw AsrCommon::err("front end gave " + std::to_string(values.size()) + " values for " + std::to_string(k) +
                           " frames");
    }
    feats_.insert(feats_.end(), values.begin(), values.begin() + k * c_.encDim);
    featCount_ += k;
  }
  // The states are taken over even when the chunk was too short for a frame, since they carry its
  // samples into the next push.
  takeState(result, "sample_buffer_out", sampleBuffer_);
  takeState(result, "sample_len_out", sampleLen_);
  takeState(result, "conv1_buffer_out", conv1_);
  takeState(result, "conv2_buffer_out", conv2_);
  takeState(result, "frame_count_out", frameCount_);
  lastStreamMs_ = asrNowMs() - t0;
}

// The encoder and adapter outputs are found by position and not by a fixed name: the first one the
// session declares, or else whichever the result lists first. Callers must check for null, which
// means there was no output.
OnnxTensor MoonshineStreaming::firstOutput(const OnnxValues& outputs, const OnnxSession& session) const {
  if (!session.outputNames().empty()) {
    if (auto it = outputs.find(session.outputNames().front()); it != outputs.end()) return it->second;
  }
  return outputs.empty() ? nullptr : outputs.begin()->second;
}

std::string MoonshineStreaming::update(bool final) {
  std::lock_guard guard(lock_);
  if (!encoder_ || !adapter_) throw AsrCommon::err("streaming engine is closed");
  const std::int64_t t0 = asrNowMs();
  // The newest frames wait until their lookahead has arrived, because the encoder's result for
  // them could still change. The final update has nothing to wait for and takes them all.
  const std::int64_t target = final ? featCount_ : std::max<std::int64_t>(0, featCount_ - c_.lookahead);
  const std::int64_t fresh = target - emitted_;
  if (fresh >= 1) {
    // Old frames are encoded again as left context and their rows dropped. With 300 features, a
    // lookahead of 16, 200 emitted and a context of 96, target is 284, start 104 and window 180;
    // the first 96 rows are skipped and 84 are new.
    const std::int64_t start = std::max<std::int64_t>(0, emitted_ - leftContext_);
    const std::int64_t window = target - start;
    std::span<const float> rows(feats_.data() + start * c_.encDim, static_cast<std::size_t>(window * c_.encDim));
    OnnxValues encoded = Ort::run(*encoder_, {{"features", Ort::floats(rows, {1, window, c_.encDim})}});
    OnnxTensor enc = firstOutput(encoded, *encoder_);
    if (!enc) throw AsrCommon::err("encoder produced no output");
    std::vector<float> encValues = Ort::toFloats(enc);
    const std::int64_t skip = emitted_ - start;
    if (static_cast<std::int64_t>(encValues.size()) / c_.encDim < skip + fresh) {
      throw AsrCommon::err("encoder gave fewer rows than the " + std::to_string(window) + " frames it read");
    }
    std::span<const float> newRows(encValues.data() + skip * c_.encDim, static_cast<std::size_t>(fresh * c_.encDim));
    // Tells the adapter where the new rows lie in the stream, so that positions continue from the
    // previous update instead of starting at 0 again.
    std::array<std::int64_t, 1> pos{posOffset_};
    OnnxValues adapted = Ort::run(
        *adapter_, {{"encoded", Ort::floats(newRows, {1, fresh, c_.encDim})}, {"pos_offset", Ort::int64s(pos, {1})}});
    OnnxTensor mem = firstOutput(adapted, *adapter_);
    if (!mem) throw AsrCommon::err("adapter produced no output");
    std::vector<std::int64_t> memShape = Ort::shape(mem);
    std::vector<float> memValues = Ort::toFloats(mem);
    // The width is taken from the adapter's first output and kept, as memory_ is one flat array
    // whose rows must all be equally wide.
    const std::int64_t dim = memDim_ != 0 ? memDim_ : (memShape.empty() ? 0 : memShape.back());
    if (dim > 0 && static_cast<std::int64_t>(memValues.size()) / dim < fresh) {
      throw AsrCommon::err("adapter gave fewer values than " + std::to_string(fresh) + " frames");
    }
    memDim_ = dim;
    memory_.insert(memory_.end(), memValues.begin(), memValues.begin() + dim * fresh);
    memCount_ += fresh;
    posOffset_ += fresh;
    // Advanced only after both models have run and their sizes were checked. If one of them
    // throws, the same frames are tried again at the next update.
    emitted_ = target;
    // The cross cache was computed from the shorter memory and no longer matches it.
    cross_.reset();
  }
  lastStreamMs_ = asrNowMs() - t0;
  // Decoding also runs when no new frame was added, which lets a final update settle the remaining
  // tokens. With no memory at all the text stays as it was.
  if (memCount_ > 0) {
    const std::int64_t t1 = asrNowMs();
    text_ = decode(final);
    lastDecodeMs_ = asrNowMs() - t1;
  }
  return text_;
}

std::int32_t MoonshineStreaming::argmaxLast(const OnnxValues& outputs, std::int64_t rows,
                                            std::span<const std::int32_t> tokens) const {
  OnnxTensor logits = AsrCommon::out(outputs, "logits");
  std::vector<std::int64_t> shape = Ort::shape(logits);
  const std::int64_t v = shape.empty() ? 0 : shape.back();
  std::vector<float> values = Ort::toFloats(logits);
  std::optional<TokenSet> blocked = noRepeat ? blockedNgram(tokens) : std::nullopt;
  // Only the last row predicts the next token. A prompt of 5 tokens gives 5 rows, so the row read
  // starts at 4 * v; a single-token step starts at 0.
  return static_cast<std::int32_t>(argmaxBlocked(values, (rows - 1) * v, v, blocked));
}

// Called by update() with lock_ held. The settled tokens are taken as given and decoding continues
// after them.
std::string MoonshineStreaming::decode(bool final) {
  if (!crossKv_ || !decoder_) throw AsrCommon::err("streaming engine is closed");
  // Computed once for each state of the memory and reused for every token, and by later updates
  // that add no frames.
  if (!cross_) {
    std::span<const float> mem(memory_.data(), static_cast<std::size_t>(memDim_ * memCount_));
    cross_ = Ort::run(*crossKv_, {{"memory", Ort::floats(mem, {1, memCount_, memDim_})}});
  }
  OnnxTensor kCross = AsrCommon::out(*cross_, "k_cross");
  OnnxTensor vCross = AsrCommon::out(*cross_, "v_cross");
  std::vector<std::int32_t> tokens = settled_;
  std::vector<std::int64_t> prompt{c_.bosId};
  prompt.insert(prompt.end(), settled_.begin(), settled_.end());
  // Self-attention caches of length 0: the first run reads the start token and all settled tokens
  // together and builds the cache that the loop extends.
  OnnxTensor empty = Ort::floats({}, {c_.depth, 1, c_.heads, 0, c_.headDim});
  const auto promptLen = static_cast<std::int64_t>(prompt.size());
  OnnxValues result = Ort::run(*decoder_, {{"token", Ort::int64s(prompt, {1, promptLen})},
                                           {"k_self", empty},
                                           {"v_self", empty},
                                           {"out_k_cross", kCross},
                                           {"out_v_cross", vCross}});
  std::int32_t next = argmaxLast(result, promptLen, tokens);
  // Nothing follows the settled tokens, so the text is theirs alone and settled_ is left
  // unchanged.
  if (next == c_.eosId) return tok_->decode(tokens, 0, static_cast<std::int64_t>(tokens.size()));
  tokens.push_back(next);
  while (static_cast<std::int64_t>(tokens.size()) < MAX_TOKENS) {
    // From here on only the newest token is fed; the caches from the previous result hold
    // everything before it.
    std::array<std::int64_t, 1> last{next};
    result = Ort::run(*decoder_, {{"token", Ort::int64s(last, {1, 1})},
                                  {"k_self", AsrCommon::out(result, "out_k_self")},
                                  {"v_self", AsrCommon::out(result, "out_v_self")},
                                  {"out_k_cross", kCross},
                                  {"out_v_cross", vCross}});
    next = argmaxLast(result, 1, tokens);
    if (next == c_.eosId) break;
    tokens.push_back(next);
    if (loopingTail(tokens)) {
      trimLoop(tokens);
      LinkLog::note(TAG, "repetition loop cut at " + std::to_string(tokens.size()) + " tokens");
      break;
    }
  }
  const auto count = static_cast<std::int64_t>(tokens.size());
  // The last tokens are kept out of the prefix because more audio may change them. The prefix can
  // also shrink: with a tail of 4, for example, 10 settled and 2 new tokens leave 8 settled.
  const std::int64_t keep = final ? count : std::max<std::int64_t>(0, count - UNSETTLED_TAIL);
  settled_.assign(tokens.begin(), tokens.begin() + keep);
  return tok_->decode(tokens, 0, count);
}

// Finds the tokens that would repeat a run of four. After 5 6 7 8 5 6 7 the last three tokens have
// occurred before, followed by 8, so 8 is banned.
std::optional<MoonshineStreaming::TokenSet> MoonshineStreaming::blockedNgram(std::span<const std::int32_t> t) {
  const std::size_t n = t.size();
  if (n < static_cast<std::size_t>(NO_REPEAT_NGRAM)) return std::nullopt;
  TokenSet banned;
  // The bound keeps the last three tokens from matching themselves, and makes every match have a
  // follower.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (t[i] == t[n - 3] && t[i + 1] == t[n - 2] && t[i + 2] == t[n - 1]) banned.insert(t[i + 3]);
  }
  if (banned.empty()) return std::nullopt;
  return banned;
}

// Tracks the best value overall and the best that isn't blocked, and falls back to the first when
// every candidate is blocked. For 0.1, 0.9, 0.5 with index 1 blocked the answer is 2. The strict
// comparison gives ties to the lower index and passes over NaN; a row without usable values gives
// 0.
std::int64_t MoonshineStreaming::argmaxBlocked(std::span<const float> values, std::int64_t offset, std::int64_t count,
                                               const std::optional<TokenSet>& blocked) {
  float best = -std::numeric_limits<float>::infinity(), bestFree = best;
  std::int64_t index = 0, freeIndex = -1;
  // A row that the data cannot hold is read only as far as the data goes.
  const auto size = static_cast<std::int64_t>(values.size());
  if (offset < 0 || offset >= size) count = 0;
  count = std::min(count, size - offset);
  for (std::int64_t j = 0; j < count; ++j) {
    const float x = values[static_cast<std::size_t>(offset + j)];
    if (x > best) {
      best = x;
      index = j;
    }
    if ((!blocked || !blocked->contains(static_cast<std::int32_t>(j))) && x > bestFree) {
      bestFree = x;
      freeIndex = j;
    }
  }
  return freeIndex >= 0 ? freeIndex : index;
}

// Short cycles need three copies, because a word said twice is ordinary speech; long ones are
// suspicious after two. By default a cycle of 2 needs 6 tokens, and a cycle of 6 needs 12. The
// older setting asks for only two copies from a cycle of 3 on.
int MoonshineStreaming::loopRepeats(int cycle) {
  const int twoCopyCycle = loopGuardOld ? 3 : 6;
  return cycle < twoCopyCycle ? 3 : 2;
}

// Looks for a cycle repeated at the very end of the tokens, shortest first. Unless the older
// setting is on, short outputs are never judged.
bool MoonshineStreaming::loopingTail(std::span<const std::int32_t> t) {
  const auto n = static_cast<std::int64_t>(t.size());
  if (n < (loopGuardOld ? 0 : LOOP_MIN_TOKENS)) return false;
  for (int c = 1; c <= LOOP_MAX_CYCLE; ++c) {
    const int r = loopRepeats(c);
    if (n < static_cast<std::int64_t>(c) * r) continue;
    bool all = true;
    for (int k = 1; k < r && all; ++k) {
      for (int j = 0; j < c && all; ++j) {
        // Compares the last cycle with the k-th copy before it. For 4 9 4 9 4 9 and a cycle of 2,
        // the final 9 is matched with the two earlier ones, then the 4 likewise.
        all = t[static_cast<std::size_t>(n - 1 - j)] == t[static_cast<std::size_t>(n - 1 - j - c * k)];
      }
    }
    if (all) return true;
  }
  return false;
}

// Cuts repeated copies from the end and keeps one: 7 4 9 4 9 4 9 becomes 7 4 9.
void MoonshineStreaming::trimLoop(std::vector<std::int32_t>& t) {
  // Reads the size of t at each call, so the answer follows the vector as it is shortened. The
  // size test comes first and keeps the iterators inside the vector.
  auto tailRepeats = [&](std::size_t c) {
    const std::size_t n = t.size();
    return n >= 2 * c &&
           std::equal(t.end() - static_cast<std::ptrdiff_t>(c), t.end(), t.end() - static_cast<std::ptrdiff_t>(2 * c));
  };
  for (int c = 1; c <= LOOP_MAX_CYCLE; ++c) {
    const auto cycle = static_cast<std::size_t>(c);
    if (t.size() < cycle * static_cast<std::size_t>(loopRepeats(c)) || !tailRepeats(cycle)) continue;
    while (tailRepeats(cycle)) t.resize(t.size() - cycle);
    return;
  }
}

}  // namespace tavro
