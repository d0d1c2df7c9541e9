#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Brain/BoundedQueue.h"
#include "Assistant/Brain/BrainSegmenter.h"
#include "Assistant/Brain/Guarded.h"
#include "Assistant/Brain/LanguageModel.h"
#include "Assistant/Brain/OpusVoice.h"
#include "Assistant/Brain/PhoneMic.h"
#include "Assistant/Brain/SpeakerModel.h"
#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Speaker/SpeakerBook.h"
#include "Link/CompanionBrain.h"
#include "Link/Wire.h"
#include "Platform/Audio/MicrophoneBackend.h"
#include "Platform/Audio/OpusConverter.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// The assistant the phone carries for the glasses: one per process, made and started by the
// companion session. The glasses' voice (or the phone's own microphone in the room modes) is cut
// into utterances, recognised, filtered and answered: FINAL lines, translations (TRANSL),
// answers of the language model (ANSWER, ACT), partial transcripts and its STATE, all sent
// through the one callback the session gives it.
//
// Threads: the glasses' inputs arrive on the central's queue; start, cool and the microphone
// retry on the main thread; four workers ("phone-brain", "phone-brain-mt", "phone-brain-ask",
// "phone-brain-partial") joined by bounded queues; warm-up and download threads; the timers of
// the serial queue "phone-brain-idle"; the phone microphone's queue. Shared fields are each a
// Guarded value; `segLock` guards the segmenter, `asrLock` lets one recognition run at a time,
// `convLock` guards the history. The log's lock is only ever taken after these.
class PhoneBrain final : public CompanionBrain, public std::enable_shared_from_this<PhoneBrain> {
 public:
  static constexpr const char* TAG = "PhoneBrain";
  static constexpr int RATE = OpusVoice::RATE;
  static constexpr std::int64_t PARTIAL_EVERY_MS = 700;
  static constexpr float MIN_PARTIAL_S = 0.7f;
  static constexpr std::int64_t ECHO_TAIL_MS = 700;
  static constexpr std::int64_t ARM_MS = 9000;
  static constexpr std::int64_t WAKE_ECHO_MS = 6000;
  static constexpr std::int64_t FOLLOW_UP_MS = 20000;
  static constexpr std::int64_t CLOSE_GRACE_MS = 180000;
  static constexpr std::int64_t RELEASE_AFTER_MS = 600000;
  static constexpr std::int64_t IDLE_CHECK_MS = 60000;
  static constexpr bool WAKE_ON_PHONE = true;
  static constexpr std::array<const char*, 3> PHONE_MODELS = {
      "Qwen3-4B-Instruct-2507-Q4_0.gguf", "Qwen2.5-1.5B-Instruct-Q4_0.gguf", "Qwen2.5-0.5B-Instruct-Q4_0.gguf"};
  static constexpr float ROOM_SILENCE_PEAK = 0.036f;
  static constexpr float PHONE_MIC_PEAK_RATIO = 7.0f;
  static constexpr std::array<const char*, 36> LATIN = {
      "en", "es", "fr", "de", "it", "pt", "nl", "pl", "cs", "sk", "sl", "hr", "ro", "hu", "sv", "da", "no", "nb",
      "fi", "et", "lv", "lt", "tr", "id", "ms", "vi", "ca", "eu", "gl", "ga", "cy", "is", "sq", "af", "sw", "tl"};
  static const std::string SYSTEM_PROMPT;
  static constexpr int MAX_HISTORY_TURNS = 12;
  // A remembered question or answer is cut to this many UTF-16 units, so that one long exchange
  // the glasses report cannot fill the language model's context by itself.
  static constexpr std::size_t MAX_REMEMBERED_UNITS = 2000;
  static constexpr std::int64_t HISTORY_IDLE_MS = 600000;

  // The level measurement of the noise gate: blocks of 50 ms, the floor at the 20th percentile.
  static constexpr int LEVEL_BLOCK = 800;
  static constexpr float LEVEL_FLOOR_MIN = 0.0001f;
  // A live line equal to the one before within this time is not sent again.
  static constexpr std::int64_t REPEAT_WINDOW_MS = 8000;
  static constexpr std::size_t DUMP_KEEP = 40;
  // A close-grace release that finds work running, and a room release that finds the language
  // model busy, look again this much later.
  static constexpr std::int64_t CLOSE_RETRY_MS = 2000;
  static constexpr std::int64_t ROOM_RETRY_MS = 2000;
  static constexpr auto PARTIAL_POLL = std::chrono::milliseconds(120);
  // The tags an answer may turn into an ACT: the ones the prompt offers.
  static constexpr std::array<const char*, 9> OFFERED_ACTIONS = {
      "close", "photo", "ar_photo", "video", "ar_video", "screenshot", "screenrecord", "apps", "open"};
  // The environment variable a load of the language model finds the accelerator verdict file in.
  static constexpr const char* VERDICT_ENV = "ULVO_ACCEL_VERDICT";

  // One recognised line waiting for translation.
  struct Said {
    std::string text;
    int speaker = -1;  // -1: not labelled
    std::optional<std::string> lang;
    int epoch = 0;
  };

  // The recogniser family registered with the router at start, and the clean-up it runs once
  // on a thread of its own ("sherpa-purge").
  struct Recognisers {
    std::shared_ptr<AsrRouter::Provider> provider;
    std::function<void()> purgeHook;
  };

  // What the assistant is made of. Empty members take the process's own: the sherpa-format
  // packs under the models folder, the on-device language model and speaker embedder, the
  // machine's microphone, libopus, and the model catalogue (`PhoneModels`).
  struct Parts {
    std::function<Recognisers()> recognisers;
    std::shared_ptr<LanguageModel> languageModel;
    std::shared_ptr<SpeakerModel> speakers;
    std::shared_ptr<MicrophoneBackend> microphone;
    OpusConverterMaker opus;
    // The language-model file to load, or none.
    std::function<std::optional<std::filesystem::path>()> llmModel;
    // Bytes of a download group's files not yet installed; 0 when all are or the group is unknown.
    std::function<std::int64_t(const std::string& group)> bytesNeededInGroup;
    // Downloads a group's missing files on the calling thread; true when none is missing after.
    std::function<bool(const std::string& group)> fetchGroup;
  };

  // The assistant with the send callback `out`; not running until `start`. Starts no thread and
  // touches no model.
  static std::shared_ptr<PhoneBrain> make(Send out, Parts parts = {});
  // Makes the session create this assistant from now on, and gives the session the catalogue's
  // and the accelerator's answers (`ModelFacts`).
  static void installAsDefault();
  ~PhoneBrain() override;
  PhoneBrain(const PhoneBrain&) = delete;
  PhoneBrain& operator=(const PhoneBrain&) = delete;

  // ---- the session's calls (CompanionBrain)
  void start() override;
  void cool() override;
  void retryPhoneMic() override;
  void requestCalendarAccess() override;
  // `stop`, the answer under way aborted, and a wait for every thread the assistant started.
  void finish(std::chrono::milliseconds patience) override;
  void setOnMicRefused(MicRefused onMicRefused) override;
  void onAudio(std::span<const std::uint8_t> payload) override;
  void onSpeech(bool talking) override;
  void setWakeName(const std::optional<std::string>& name) override;
  void onMode(const std::optional<std::string>& mode, const std::optional<std::string>& source,
              const std::optional<std::string>& target, bool speakers) override;
  void onWake(const std::optional<std::string>& text) override;
  void onCancel() override;
  void onHud(bool open) override;
  void onGlassesTalking(bool talking) override;
  void onRemembered(const std::optional<std::string>& question, const std::optional<std::string>& answer) override;

  // Ends the worker loops and frees the recognisers and translators. The session never calls it.
  void stop();
  bool isBusy() const;

  // ---- shared operations
  // Wall-clock milliseconds since 1970 of the shared clock.
  static std::int64_t now();
  static bool isLive(const std::string& mode);
  void pushState();
  void enqueue(BrainSegmenter::Segment segment);
  void send(std::uint8_t op, const Wire::Dict& payload);
  void ensureRoots();

  // ---- inputs (also the phone microphone's feed)
  void feedPcm(std::span<const std::int16_t> samples);
  int held();
  bool addressed() const;
  bool justTheWakeWord(const std::optional<std::string>& line) const;
  void maybePartial();

  // ---- phone microphone
  void updatePhoneMic();

  // ---- warm-up and release
  void warmLlm();
  void warmRoom();
  void releaseForRoom();
  void cancelRelease();
  void postRelease(std::int64_t afterMs);
  void releaseNow();
  void armIdle();
  void idleCheck();

  // ---- one utterance
  void process(BrainSegmenter::Segment samples);
  std::optional<std::string> dumpSegment(std::span<const float> samples, std::int64_t count);
  static bool latinScript(const std::optional<std::string>& lang);
  static bool foreignLetters(const std::string& text);
  std::optional<std::string> afterName(const std::optional<std::string>& text) const;
  bool repeatOfLast(const std::string& text);
  void sendFinal(const std::string& text, const std::optional<std::string>& lang, int speaker);

  // ---- translation
  void sendTranslation(const std::string& text, int speaker, const std::optional<std::string>& lang);
  static std::string mtInput(const std::string& text);
  std::string translateWithModel(const std::string& text, const std::string& dst);
  void ensurePair(const std::string& src, const std::string& dst);
  void sendTranslationText(const std::optional<std::string>& translation, const std::string& line,
                           const std::string& src, int speaker);

  // ---- answers
  void answer(const std::string& question);
  void sendAnswer(const std::optional<std::string>& text, bool done);
  void sendAct(const std::string& id, const std::optional<std::string>& arg);
  static std::string withContext(const std::string& question);
  static std::string systemPrompt();
  void remember(const std::optional<std::string>& question, const std::optional<std::string>& answer);
  std::vector<std::string> historySnapshot();
  void forgetConversation();
  // Points ULVO_ACCEL_VERDICT at the accelerator verdict file. Only `start` calls it, on the
  // main thread before the assistant has any thread: changing the environment while other
  // threads may read it is not safe, and the file's place does not change while the app runs.
  static void exportAccelVerdict();

  // A copy of the state, for tests and diagnostics.
  struct Peek {
    std::string mode, sourceLang, targetLang, wakeName;
    bool wantSpeakers = false, running = false, busy = false, asking = false, hudOpen = false, talking = false;
    bool glassesTalking = false, phoneMicOpen = false, phoneMicLive = false, roomReady = false;
    bool warmingLlm = false, idleArmed = false, cancelled = false;
    int epoch = 0, releaseToken = 0;
    std::int64_t armedUntil = 0, echoUntil = 0, heardAt = 0, askedAt = 0, rxPackets = 0, rxSamples = 0;
    std::optional<std::string> fetching;
    std::string lastPartialText;
    std::int64_t work = 0, mtWork = 0, askWork = 0;
    std::vector<std::string> conversation;
  };
  Peek peek();
  // Tests: waits (in real time) until no thread the assistant started runs any more.
  bool waitForThreadsForTesting(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  struct Threads;
  using Segment = BrainSegmenter::Segment;
  using SegmentQueue = BoundedQueue<Segment>;

  PhoneBrain(Send out, Parts parts);
  // A named thread that runs `body` once; `spawnHolding` runs it with the assistant held for the
  // body's length, or not at all when the assistant is gone by the time the thread begins.
  void spawn(const std::string& name, std::function<void()> body);
  void spawnHolding(const std::string& name, std::function<void(PhoneBrain&)> body);
  // Waits in real time until no thread the assistant started runs any more; false on time-out.
  bool waitForThreads(std::chrono::milliseconds timeout);
  void segmentLoop(const std::shared_ptr<SegmentQueue>& q);
  void translationLoop(const std::shared_ptr<BoundedQueue<Said>>& q);
  void questionLoop(const std::shared_ptr<BoundedQueue<std::string>>& q);
  void partialLoop(const std::shared_ptr<SegmentQueue>& q);
  std::shared_ptr<PhoneMic> mic();
  void onMicPcm(const std::vector<std::int16_t>& frame);
  void onMicState(std::int64_t start, bool live, const std::optional<std::string>& reason);
  std::optional<std::filesystem::path> languageModelFile() const;
  void cutAndEnqueue();

  // In the order of the assistant's stored state.
  const Send out;
  // Held while a state is read and sent, so that states from two threads cannot cross on the
  // way out and leave an older one last.
  std::mutex stateLock;
  std::mutex segLock;
  BrainSegmenter seg;                           // under segLock
  std::unique_ptr<OpusVoice::Decoder> decoder;  // the input thread's; under decoderLock for stop
  std::mutex decoderLock;
  std::int64_t rxPackets = 0;  // the input thread's
  std::int64_t rxSamples = 0;  // the input thread's
  SpeakerBook book;
  Guarded<bool> talking{false};
  Guarded<std::string> mode{"cotavro"};
  Guarded<std::string> sourceLang{"en"};
  Guarded<std::string> targetLang{"es"};
  Guarded<bool> wantSpeakers{true};
  Guarded<int> epoch{0};
  Guarded<std::shared_ptr<SegmentQueue>> work{std::make_shared<SegmentQueue>(4)};
  Guarded<std::shared_ptr<BoundedQueue<Said>>> mtWork{std::make_shared<BoundedQueue<Said>>(4)};
  Guarded<std::shared_ptr<BoundedQueue<std::string>>> askWork{std::make_shared<BoundedQueue<std::string>>(2)};
  Guarded<bool> running{false};
  Guarded<bool> busy{false};
  Guarded<bool> asking{false};
  std::mutex asrLock;
  Guarded<std::int64_t> lastPartialAt{0};
  Guarded<std::string> lastPartialText{""};
  Guarded<std::optional<std::string>> pinnedRoot{std::nullopt};
  Guarded<bool> roomReady{false};
  Guarded<bool> glassesTalking{false};
  Guarded<std::int64_t> echoUntil{0};
  Guarded<bool> phoneMicLive{false};
  Guarded<bool> phoneMicOpen{false};
  Guarded<MicRefused> onMicRefused{nullptr};
  std::mutex micLock;                  // making the microphone once
  std::shared_ptr<PhoneMic> phoneMic;  // under micLock until made
  Guarded<std::optional<std::string>> wakeEcho{std::nullopt};
  Guarded<std::int64_t> wakeEchoAt{0};
  Guarded<std::int64_t> armedUntil{0};
  Guarded<bool> hudOpen{false};
  DispatchQueue idleQ{"phone-brain-idle"};
  Guarded<int> releaseToken{0};
  Guarded<bool> cancelled{false};
  Guarded<std::optional<std::string>> fetching{std::nullopt};
  Guarded<std::optional<std::string>> lastLine{std::nullopt};
  Guarded<std::int64_t> lastLineAt{0};
  Guarded<std::string> wakeName{"Ulvo"};
  Guarded<bool> warmingLlm{false};
  Guarded<std::int64_t> heardAt{0};
  Guarded<std::int64_t> askedAt{0};
  Guarded<bool> idleArmed{false};
  std::vector<std::string> conversation;  // under convLock
  std::mutex convLock;
  std::int64_t lastTurnAt = 0;  // under convLock

  // What it is made of.
  const Parts parts;
  const std::shared_ptr<Threads> threads;
};

}  // namespace tavro
