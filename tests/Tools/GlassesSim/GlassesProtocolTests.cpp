// The glasses' side of the protocol in the simulator, spoken to at the message level.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

#include "BleFixture.h"
#include "Link/Wire.h"
#include "Platform/Audio/WavFile.h"
#include "Platform/Storage/Files.h"
#include "Tools/GlassesSim/GlassesProtocol.h"
#include "Tools/GlassesSim/GlassesSimArgs.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Fixture for driving the protocol from the phone's end. A test calls up() first, sends through
// `central`, lets time pass with run(), and then reads what the glasses sent from `events`.
// Nothing is delivered until run() moves the clock.
class GlassesProtocolTest : public test::BleFixture {
 protected:
  // Links the pinned glasses and then attaches the protocol to them, so a test starts with a
  // working link. The reference points into `protocol`, so a second call to up() would replace the
  // object behind it.
  GlassesProtocol& up(GlassesProtocolOptions options = {}) {
    auto& g = upWithPinnedGlasses();
    protocol = GlassesProtocol::attach(g, std::move(options));
    return *protocol;
  }
  // Sends a request and returns the JSON answers that came back within `wait`.
  std::vector<Wire::Dict> ask(std::uint8_t op, const Wire::Dict& request, Duration wait = 200ms) {
    // Messages left from bringing the link up or from an earlier request are thrown away, so that
    // what is read after the wait counts as the answer to this request.
    events->takeMessages();
    EXPECT_TRUE(central->send(op, Wire::json(request)));
    run(wait);
    std::vector<Wire::Dict> out;
    // Each payload is parsed as JSON, whatever its op. Requests answered with plain text, such as
    // LOG_GET, therefore need their own helper.
    for (const auto& m : events->takeMessages()) out.push_back(Wire::parse(m.payload));
    return out;
  }
  // For requests with exactly one answer. Any other number is recorded as a failure naming the op,
  // but the test goes on, with an empty object when there was no answer.
  Wire::Dict askOne(std::uint8_t op, const Wire::Dict& request) {
    auto all = ask(op, request);
    EXPECT_EQ(all.size(), 1u) << Wire::name(op);
    return all.empty() ? Wire::Dict::object() : all[0];
  }
  // Finds a settings row by its key, so the tests do not depend on the order of the rows in a
  // screen. An unknown key gives an empty object.
  static Wire::Dict row(const Wire::Dict& screen, const std::string& key) {
    for (const auto& r : screen["rows"]) {
      if (r["key"] == key) return r;
    }
    return Wire::Dict::object();
  }

  // Keeps what up() attached, for tests that give commands later without having kept the returned
  // reference.
  std::shared_ptr<GlassesProtocol> protocol;
};

}  // namespace

TEST_F(GlassesProtocolTest, HelloAndStatusCarryTheirExactKeys) {
  auto& p = up();
  auto hello = ask(Wire::HELLO, {{"role", "phone"}});
  ASSERT_EQ(hello.size(), 1u);
  // The whole object is compared, so an extra key in the greeting fails as surely as a missing
  // one.
  EXPECT_EQ(hello[0], (Wire::Dict{{"role", "glasses"}, {"device", "Ulvo One"}, {"ver", 1}}));
  auto sys = askOne(Wire::SYS_GET, {{"token", 1}});
  // The names are gathered in iteration order, which the expected list has as alphabetical. A key
  // that is added, dropped or renamed makes the lists differ, which separate lookups would not
  // notice for an added one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sys.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"android", "assistant", "autoBrightness", "battery", "brightness",
                                            "canPower", "charging", "device", "dsp", "freeBytes", "mode", "rom",
                                            "runOn", "totalBytes", "volume", "wakeWord"}));
  EXPECT_TRUE(sys["battery"].is_number_integer());
  EXPECT_TRUE(sys["freeBytes"].is_number_integer());
  EXPECT_TRUE(sys["charging"].is_boolean());
  EXPECT_TRUE(sys["android"].is_string());

  // SET follows the values the status reports; what it cannot take it leaves.
  central->send(Wire::SET, Wire::json({{"brightness", 180}, {"token", 2}}));
  central->send(Wire::SET, Wire::json({{"volume", "loud"}, {"token", 3}}));
  central->send(Wire::SET, Wire::json({{"runOn", "phone"}, {"token", 4}}));
  run(200ms);
  EXPECT_EQ(p.status()["brightness"], 100);
  EXPECT_EQ(p.status()["volume"], 40);
  EXPECT_EQ(p.status()["runOn"], "phone");
  // Requests are recorded as they arrive, so the one whose value was not taken counts too.
  EXPECT_EQ(p.recordsOf(Wire::SET).size(), 3u);
}

TEST_F(GlassesProtocolTest, AWithheldHelloNeverComes) {
  GlassesProtocolOptions o;
  // An empty delay means no greeting at all. It is the value that --no-hello produces on the
  // command line.
  o.helloDelay = std::nullopt;
  up(o);
  // The wait is 5 s instead of the usual 200 ms, so that a greeting that is merely late would also
  // be caught.
  EXPECT_TRUE(ask(Wire::HELLO, {{"role", "phone"}}, 5s).empty());
}

TEST_F(GlassesProtocolTest, CaptureAcknowledgementsFollowEachAction) {
  up();
  // One request and the complete list of answers it must produce.
  struct Step {
    Wire::Dict request;
    std::vector<Wire::Dict> acks;
  };
  // Builds an expected acknowledgement. `mode` and `error` are left out when they are empty,
  // because the comparison is exact and a null value would not equal an absent key.
  auto ack = [](const char* action, const char* state, std::optional<const char*> mode, bool ok,
                std::optional<const char*> error, int token) {
    Wire::Dict d{{"event", "capture"}, {"action", action}, {"state", state}, {"ok", ok}, {"token", token}};
    if (mode) d["mode"] = *mode;
    if (error) d["error"] = *error;
    return d;
  };
  // The rows share one session and must stay in this order. The first stop fails because nothing
  // has started; the video of row two makes the photo of row three "busy" and lets the stop of row
  // four succeed.
  const std::vector<Step> steps = {
      {{{"action", "stop"}, {"token", 1}}, {ack("stop", "idle", std::nullopt, false, "nothing is recording", 1)}},
      {{{"action", "video"}, {"token", 2}}, {ack("video", "recording", "video", true, std::nullopt, 2)}},
      {{{"action", "photo"}, {"token", 3}}, {ack("photo", "recording", "video", false, "busy", 3)}},
      {{{"action", "stop"}, {"token", 4}}, {ack("stop", "done", "video", true, std::nullopt, 4)}},
      {{{"action", "zoom"}}, {ack("zoom", "idle", std::nullopt, false, "unknown action zoom", 0)}},
  };
  for (const auto& s : steps) {
    auto got = ask(Wire::CAM, s.request);
    auto want = s.acks;
    // A request without a token gets an answer without one. ack() always writes a token, so its 0
    // has to be taken out again before comparing.
    if (!s.request.contains("token")) want[0].erase("token");
    EXPECT_EQ(got, want) << s.request.dump();
  }
  // A still is busy, then done 1.5 s later.
  auto still = ask(Wire::CAM, {{"action", "screenshot"}, {"token", 9}}, 1400ms);
  EXPECT_EQ(still, std::vector<Wire::Dict>{ack("screenshot", "busy", "screenshot", true, std::nullopt, 9)});
  run(200ms);
  auto done = events->takeMessages();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Wire::parse(done[0].payload), ack("screenshot", "done", "screenshot", true, std::nullopt, 9));
}

TEST_F(GlassesProtocolTest, SettingsScreensAreListedOpenedAndChanged) {
  auto& p = up();
  // The token comes back unchanged in the answer, which is how an answer is matched to its
  // request.
  auto list = askOne(Wire::CFG_GET, {{"op", "screens"}, {"token", 1000001}});
  EXPECT_EQ(list["token"], 1000001);
  ASSERT_EQ(list["screens"].size(), 4u);
  for (const auto& s : list["screens"]) EXPECT_EQ(s.size(), 3u) << s.dump();  // id, title, summary only
  EXPECT_EQ(list["screens"][0]["id"], "SetWifi");

  auto display = askOne(Wire::CFG_GET, {{"op", "screen"}, {"screen", "SetDisplay"}, {"token", 1000002}});
  EXPECT_EQ(display["title"], "Display");
  EXPECT_EQ(row(display, "brightness")["value"], 60);  // from the status

  // One attempt to change a setting. The value travels as text whatever the kind of row, so the
  // protocol has to convert and check it.
  struct Change {
    const char* screen;
    const char* key;
    const char* value;
    Wire::Dict shown;  // the row's value in the answer, or the error
  };
  // The rows go through the conversions by kind. A slider turns "85" into the number 85 and limits
  // "150" to 100; a switch accepts "TRUE" and shows "true"; a choice takes "3" but neither "4" nor
  // "x". The rest are refusals, each with its own text, down to a screen that does not exist.
  const std::vector<Change> changes = {
      {"SetDisplay", "brightness", "85", 85},
      {"SetDisplay", "brightness", "150", 100},
      {"SetDisplay", "autoBrightness", "TRUE", "true"},
      {"SetDisplay", "timeout", "3", 3},
      {"SetDisplay", "timeout", "4", {{"error", "no such option"}}},
      {"SetDisplay", "timeout", "x", {{"error", "no such option"}}},
      {"SetSound", "volume", "12.5", {{"error", "a slider takes a whole number"}}},
      {"SetWifi", "wifi", "1", {{"error", "a switch is true or false"}}},
      {"SetAbout", "serial", "X", {{"error", "\"serial\" cannot be changed"}}},
      {"SetAbout", "nothing", "", {{"error", "no setting \"nothing\" here"}}},
      {"SetNowhere", "volume", "1", {{"error", "no settings screen \"SetNowhere\""}}},
  };
  // Raised before each request, so the first one carries 1000011. A late answer to the previous
  // row would carry the wrong number and fail.
  std::int64_t token = 1000010;
  for (const auto& c : changes) {
    auto reply = askOne(Wire::CFG_GET,
                        {{"op", "set"}, {"screen", c.screen}, {"key", c.key}, {"value", c.value}, {"token", ++token}});
    EXPECT_EQ(reply["token"], token);
    // An object in `shown` marks a row that expects an error; a plain number or string is the
    // value expected in the row of the returned screen.
    if (c.shown.is_object()) {
      // Comparing the whole answer shows that a refusal carries the error and the token and no
      // screen with it.
      EXPECT_EQ(reply, (Wire::Dict{{"error", c.shown["error"]}, {"token", token}})) << c.key << "=" << c.value;
    } else {
      EXPECT_EQ(reply["id"], c.screen);
      EXPECT_EQ(row(reply, c.key)["value"], c.shown) << c.key << "=" << c.value;
    }
  }
  // The settings screen and the status share their values: after 85 and then 150 the status holds
  // the limited 100. The switch is a real boolean here although its row shows the text "true".
  EXPECT_EQ(p.status()["brightness"], 100);
  EXPECT_EQ(p.status()["autoBrightness"], true);
  // An action answers with its screen; an unknown request with an error.
  auto action = askOne(Wire::CFG_GET, {{"op", "set"}, {"screen", "SetSound"}, {"key", "testTone"}, {"value", ""}});
  EXPECT_EQ(action["id"], "SetSound");
  // Since this request had no token, exact equality also shows that none is made up for the
  // answer.
  EXPECT_EQ(askOne(Wire::CFG_GET, {{"op", "reset"}}), (Wire::Dict{{"error", "unknown request \"reset\""}}));
}

TEST_F(GlassesProtocolTest, LogsOfTheFourKindsKeepTheLastLinesAsked) {
  up();
  // Asks for a log and returns its text. LOG payloads are not JSON, so ask() cannot be used. No
  // answer gives an empty string after the failure has been recorded.
  auto text = [&](const Wire::Dict& request) {
    events->takeMessages();
    central->send(Wire::LOG_GET, Wire::json(request));
    run(200ms);
    auto m = events->takeMessages();
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.empty() ? 0 : m[0].op, Wire::LOG);
    return m.empty() ? std::string() : toText(m[0].payload);
  };
  for (const char* kind : {"crashes", "ulvo", "all", "report"}) {
    auto all = test::splitLines(text({{"kind", kind}, {"lines", 200}}));
    auto two = test::splitLines(text({{"kind", kind}, {"lines", 2}}));
    // There must be more than two lines, or asking for two would not show that anything was cut.
    EXPECT_GT(all.size(), 2u) << kind;
    ASSERT_EQ(two.size(), 2u) << kind;
    // Both requests must end in the same line. That tells the last two lines from the first two,
    // which would also have the right count.
    EXPECT_EQ(two[1], all.back()) << kind;
  }
  // An unknown kind is answered in words under the same LOG op, so the asker is not left waiting.
  EXPECT_EQ(text({{"kind", "kernel"}, {"lines", 5}}), "no log of the kind \"kernel\"");
}

TEST_F(GlassesProtocolTest, PowerCommandsTakeTheGlassesOffTheAir) {
  GlassesProtocolOptions o;
  // Sets how long a restart keeps the glasses away. The checks below lie on either side of it: at
  // 0.5 s the link is gone, and at 5.5 s it is back.
  o.restartTime = 2s;
  up(o);
  central->send(Wire::SET, Wire::json({{"power", "restart"}, {"token", 1}}));
  run(500ms);
  EXPECT_FALSE(central->ready());
  run(5s);  // back on the air after 2 s; the central finds them again
  EXPECT_TRUE(central->ready());
  central->send(Wire::SET, Wire::json({{"power", "off"}, {"token", 2}}));
  // 10 s is five times the restart time, which shows that "off" does not come back by itself as
  // "restart" does.
  run(10s);
  EXPECT_FALSE(central->ready());
  // The command line still works while the glasses are off the air, and is what brings them back
  // here. The 3 s that follow leave the central time to find them.
  EXPECT_EQ(protocol->command("power on"), "on the air");
  run(3s);
  EXPECT_TRUE(central->ready());
}

TEST_F(GlassesProtocolTest, CommandsSendWhatAPersonAsksFor) {
  auto& p = up();
  // Clears what linking produced, because the count below must cover the commands alone.
  events->takeMessages();
  EXPECT_EQ(p.command("ping are you there"), "sent");
  EXPECT_EQ(p.command("loc on"), "sent");
  EXPECT_EQ(p.command("send MODE {\"mode\":\"translate\"}"), "sent");
  // Changes a value in the glasses' own status and sends nothing, which is why three messages are
  // expected below and not four.
  EXPECT_EQ(p.command("status battery 12"), "battery = 12");
  // A command that cannot be carried out answers with its usage or the reason. None of these four
  // adds a message to the count.
  EXPECT_EQ(p.command("loc maybe"), "loc on or loc off");
  EXPECT_EQ(p.command("send NOPE {}"), "no message type NOPE");
  EXPECT_EQ(p.command("status battery low"), "status battery needs a JSON value");
  EXPECT_EQ(p.command("wave"), "unknown command wave (help lists them)");
  run(200ms);
  auto got = events->takeMessages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].op, Wire::PING);
  EXPECT_EQ(toText(got[0].payload), "are you there");
  // On and off travel as a single byte, 1 or 0, and not as JSON.
  EXPECT_EQ(got[1].payload, Bytes{1});
  EXPECT_EQ(got[2].op, Wire::MODE);
  EXPECT_EQ(p.status()["battery"], 12);
}

TEST_F(GlassesProtocolTest, TheAssistantsMessagesFromTheCommandLine) {
  auto& p = up();
  events->takeMessages();
  // A command line with the op and the exact payload bytes it must put on the link.
  struct Case {
    std::string command;
    std::uint8_t op;
    Bytes payload;
  };
  // The payloads show what happens to arguments: languages that are not given are absent from the
  // MODE object, "wake" without words sends an empty object, "cancel" sends no bytes at all, and
  // "remember" splits at the bar and trims the spaces around it.
  const Case cases[] = {
      {"mode translate en de", Wire::MODE, Wire::json({{"mode", "translate"}, {"source", "en"}, {"target", "de"}})},
      {"mode cotavro", Wire::MODE, Wire::json({{"mode", "cotavro"}})},
      {"hud open", Wire::HUD, Wire::json({{"open", true}})},
      {"hud close", Wire::HUD, Wire::json({{"open", false}})},
      {"wake hey Ulvo", Wire::WAKE, Wire::json({{"text", "hey Ulvo"}})},
      {"wake", Wire::WAKE, toBytes("{}")},
      {"speech on", Wire::SPEECH, Bytes{1}},
      {"talking off", Wire::TALKING, Bytes{0}},
      {"cancel", Wire::CANCEL, Bytes{}},
      {"remember what time is it | ten", Wire::REMEMBER, Wire::json({{"q", "what time is it"}, {"a", "ten"}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.command(c.command), "sent") << c.command;
    // Each command gets its own stretch of time and its own reading of the messages, so a command
    // that sent two or none is reported under its own name.
    run(100ms);
    auto got = events->takeMessages();
    ASSERT_EQ(got.size(), 1u) << c.command;
    EXPECT_EQ(got[0].op, c.op) << c.command;
    EXPECT_EQ(got[0].payload, c.payload) << c.command;
  }
  EXPECT_EQ(p.command("hud maybe"), "hud open or hud close");
  EXPECT_EQ(p.command("remember no answer"), "remember QUESTION | ANSWER");
  EXPECT_EQ(p.command("say /no/such.wav"), "cannot read /no/such.wav as a 16-bit PCM WAV file: cannot be read");
  run(100ms);
  // Wrong usage and an unreadable file must be found before anything is sent. In particular, no
  // SPEECH flag may go out for a voice that cannot follow.
  EXPECT_TRUE(events->takeMessages().empty());
}

TEST_F(GlassesProtocolTest, SpokenVoiceGoesAsNumberedOpusPacketsBetweenTheSpeechFlags) {
  auto& p = up();
  std::vector<std::string> printed;
  p.setReplyPrinter([&](const std::string& line) { printed.push_back(line); });
  // 0.2 s of a tone at 22050 Hz in stereo: the glasses resample it to their 16 kHz mono stream.
  TempFolder folder;
  WavAudio wav;
  wav.sampleRate = 22050;
  wav.channels = 2;
  // 4410 frames at 22050 Hz are 0.2 s. Each sample is pushed twice because the channels are
  // interleaved, left then right.
  for (int i = 0; i < 4410; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / 22050.0));
    wav.samples.push_back(v);
    wav.samples.push_back(v);
  }
  ASSERT_TRUE(writeWav(folder.path() / "voice.wav", wav));
  events->takeMessages();
  const std::string reply = p.command("say " + (folder.path() / "voice.wav").string());
  // The count is taken from the reply, since resampling may leave it one short. The text is then
  // rebuilt from the number to check the rest of the wording.
  const int packets = std::stoi(reply.substr(std::string("streaming ").size()));
  EXPECT_EQ(reply, "streaming " + std::to_string(packets) + " voice packets");
  // 0.2 s in packets of 20 ms makes ten; nine are accepted as well.
  EXPECT_GE(packets, 9);
  EXPECT_LE(packets, 10);
  // One packet every 20 ms.
  run(std::chrono::milliseconds(20 * (packets - 1)) + 100ms);
  auto got = events->takeMessages();
  // The two more are the SPEECH flags, on before the first packet and off after the last.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(packets + 2));
  EXPECT_EQ(got.front().op, Wire::SPEECH);
  EXPECT_EQ(got.front().payload, Bytes{1});
  EXPECT_EQ(got.back().op, Wire::SPEECH);
  EXPECT_EQ(got.back().payload, Bytes{0});
  int err = 0;
  // One decoder serves the whole stream, because Opus carries state from one packet to the next
  // and they must be decoded in order.
  OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  for (int i = 0; i < packets; ++i) {
    const Framer::Message& m = got[static_cast<std::size_t>(i + 1)];
    ASSERT_EQ(m.op, Wire::AUDIO);
    // Each payload opens with its number as four big-endian bytes, counted from 0. The Opus data
    // starts at byte 4, which is why the decoder is given the pointer and length shifted by 4.
    EXPECT_EQ(readBE<std::uint32_t>(m.payload, 0), static_cast<std::uint32_t>(i));
    // Room for 60 ms at 16 kHz, more than needed. The decoder must return 320 samples, which is 20
    // ms, so a packet of another length is noticed.
    std::vector<opus_int16> pcm(960);
    EXPECT_EQ(opus_decode(dec, m.payload.data() + 4, static_cast<opus_int32>(m.payload.size() - 4), pcm.data(), 960, 0),
              320);
  }
  opus_decoder_destroy(dec);

  // The phone's replies are printed as they come.
  ASSERT_TRUE(central->send(Wire::FINAL, Wire::json({{"text", "hi"}, {"speaker", -1}})));
  ASSERT_TRUE(central->send(Wire::PONG, Bytes{}));
  run(100ms);
  // Exactly one line is expected although two messages were sent: the empty PONG is not printed.
  // The keys appear in alphabetical order, not in the order they were written above.
  EXPECT_EQ(printed, (std::vector<std::string>{"FINAL {\"speaker\":-1,\"text\":\"hi\"}"}));
}

TEST(GlassesProtocolText, TouchpadMessagesInWords) {
  // The first byte picks the wording and the rest is read big-endian. A move has two signed 16-bit
  // numbers, so FF FD is -3; scroll and page have signed single bytes, so FF is -1; a key is
  // unsigned, so FF 01 is 65281. An edit has two 32-bit numbers and then its text. A page that is
  // one byte short falls back to naming its sub-type and size.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{1, 0xFF, 0xFD, 0x00, 0x04}, "PAD move dx=-3 dy=4"},
      {{2, 1, 1}, "PAD button 1 down"},
      {{3, 0x03, 0xFF}, "PAD scroll vertical=3 horizontal=-1"},
      {{4, 0xFF, 0x01}, "PAD key 65281"},
      {{6, 0}, "PAD ime off"},
      {{7, 0, 0, 0, 2, 0, 0, 0, 5, 'o', 'k'}, "PAD edit 2..5 \"ok\""},
      {{8, 0, 0, 0, 1, 0, 0, 0, 1}, "PAD select 1..1"},
      {{9, 0xFF, 0x00}, "PAD page vertical=-1 horizontal=0"},
      {{9, 1}, "PAD sub-type 9, 2 bytes"},
      {{}, "PAD (empty)"},
  };
  for (const auto& [bytes, line] : cases) EXPECT_EQ(GlassesProtocol::describePad(bytes), line);
}

TEST(GlassesSimArgsTest, ReadsTheProtocolOptions) {
  const char* argv[] = {"ulvo-glasses-sim", "--device",    "Ulvo Two", "--hello-delay-ms", "2500",
                        "--settings",       "/tmp/s.json", "--verbose"};
  std::string error;
  auto a = GlassesSimArgs::parse(static_cast<int>(std::size(argv)), argv, &error);
  ASSERT_TRUE(a) << error;
  EXPECT_EQ(a->protocol.device, "Ulvo Two");
  // The option is given in plain milliseconds and arrives as a duration inside an optional, whose
  // empty state is kept for --no-hello.
  EXPECT_EQ(a->protocol.helloDelay, std::optional<Duration>(2500ms));
  EXPECT_EQ(a->protocol.settingsFile, "/tmp/s.json");
  EXPECT_TRUE(a->verbose);
  EXPECT_FALSE(a->echoMode);
  EXPECT_FALSE(a->options.echo);  // the protocol answers; nothing is echoed

  const char* withheld[] = {"ulvo-glasses-sim", "--no-hello"};
  auto w = GlassesSimArgs::parse(2, withheld, &error);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->protocol.helloDelay, std::nullopt);
  const char* echo[] = {"ulvo-glasses-sim", "--echo"};
  auto e = GlassesSimArgs::parse(2, echo, &error);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->echoMode);
  EXPECT_TRUE(e->options.echo);
  // A negative delay, a delay that is no number and an empty text must each make parse() return
  // nothing, instead of falling back to a default.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"--hello-delay-ms", "-1"}, {"--hello-delay-ms", "soon"}, {"--device", ""}, {"--settings", ""}};
  for (auto [option, value] : bad) {
    const char* argvBad[] = {"ulvo-glasses-sim", option, value};
    EXPECT_FALSE(GlassesSimArgs::parse(3, argvBad, &error)) << option << " " << value;
  }
}
