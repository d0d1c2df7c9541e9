#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Assistant/Models/SHA256Fallback.h"
#include "ChildProcess.h"
#include "ModelsFixture.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;

namespace {

std::string hex(const std::vector<std::uint8_t>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Our own SHA-256 of `length` bytes of the file from `start`, beside the OpenSSL one the
// catalogue checks downloads with.
std::string sliceSha256(const fs::path& file, std::size_t start, std::size_t length) {
  const Bytes all = readWholeFile(file).value_or(Bytes{});
  SHA256Fallback h;
  h.update(std::span<const std::uint8_t>(all).subspan(start, std::min(length, all.size() - start)));
  return hex(h.finalize());
}

}  // namespace

// The manifest script run on a models folder laid out by the test, its output read back by the
// catalogue as the app reads its own manifest.
struct MakeManifestTest : ModelsFixture {
  const fs::path output = *PhoneModels::manifestOverride;  // the script writes the catalogue's manifest

  MakeManifestTest() {
    writeText(root / "abc.onnx", "abc");
    writeText(root / "empty.bin", "");
    std::string big(2500, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    writeText(root / "model.gguf", big);
    put("campplus_speaker_192.onnx", 11);
    put("mt/en-de/encoder_model.onnx", 12);
    put("mt/multi/encoder_model.onnx", 13);
    put("sherpa/pack1/tokens.txt", 14);
    put("whisper/de/encoder_model.onnx", 15);
    put("moonshine/en/encoder_model.onnx", 16);
    put("moonshine/fr/encoder_model.onnx", 17);
    put("odd name+\xC3\xBC.onnx", 18);
    // Not listed: a part file, the base address override, a link and an empty folder.
    put("half.gguf.part", 19);
    writeText(root / "base_url.txt", "http://127.0.0.1:1/");
    fs::create_symlink(root / "abc.onnx", root / "linked.onnx");
    fs::create_directories(root / "nothing/here");
  }

  // The script's exit status; its output and errors go to a file beside the manifest.
  int run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{TAVRO_MAKE_MANIFEST, root.string(), "-o", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess script(args, home.path() / "make-manifest.log");
    return script.wait();
  }
};

TEST_F(MakeManifestTest, ListsEveryFileByRelativeDestinationWithItsSizeAndHash) {
  ASSERT_EQ(run({}), 0) << fileText(home.path() / "make-manifest.log");
  const PhoneModels::Manifest manifest = PhoneModels::readManifest();
  EXPECT_TRUE(manifest.complete);
  EXPECT_TRUE(logLinesOf("PhoneModels").empty());  // no entry refused as malformed or unsafe

  std::vector<std::string> dests;
  for (const auto& item : manifest.items) dests.push_back(item.dest);
  std::sort(dests.begin(), dests.end());
  EXPECT_EQ(dests,
            (std::vector<std::string>{
                "abc.onnx", "campplus_speaker_192.onnx", "empty.bin", "model.gguf", "moonshine/en/encoder_model.onnx",
                "moonshine/fr/encoder_model.onnx", "mt/en-de/encoder_model.onnx", "mt/multi/encoder_model.onnx",
                "odd name+\xC3\xBC.onnx", "sherpa/pack1/tokens.txt", "whisper/de/encoder_model.onnx"}));
  for (const auto& item : manifest.items) {
    SCOPED_TRACE(item.dest);
    const fs::path file = root / item.dest;
    EXPECT_EQ(item.size, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ(item.sha256, sliceSha256(file, 0, fs::file_size(file)));
    // What a download is checked with at install: the entry takes the file as it is.
    EXPECT_EQ(item.sha256, PhoneModels::sha256(file));
    EXPECT_TRUE(PhoneModels::isInstalled(item));
    EXPECT_TRUE(PhoneModels::isSafeAsset(item.asset)) << item.asset;
    EXPECT_TRUE(item.parts.empty());
  }
  // Two hashes written out, so that a hash the test and the script got wrong alike still shows.
  const std::map<std::string, std::string> known = {
      {"abc.onnx", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty.bin", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& item : manifest.items) {
    if (auto it = known.find(item.dest); it != known.end()) {
      EXPECT_EQ(item.sha256, it->second) << item.dest;
    }
  }
}

TEST_F(MakeManifestTest, GroupsByPlaceAndSplitsLargeFilesIntoParts) {
  ASSERT_EQ(run({"--split", "1000", "--base-url", "https://assets.invalid/m/"}), 0)
      << fileText(home.path() / "make-manifest.log");
  ASSERT_TRUE(PhoneModels::manifestJson().has_value());
  EXPECT_EQ(PhoneModels::manifestJson()->value("base_url", ""), "https://assets.invalid/m/");
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      // dest: group, asset
      {"abc.onnx", {"", "abc.onnx"}},
      {"empty.bin", {"", "empty.bin"}},
      {"model.gguf", {"llm", "model.gguf"}},
      {"campplus_speaker_192.onnx", {"diarize", "campplus_speaker_192.onnx"}},
      {"mt/en-de/encoder_model.onnx", {"mt-en-de", "mt/en-de/encoder_model.onnx"}},
      {"mt/multi/encoder_model.onnx", {"mt-multi", "mt/multi/encoder_model.onnx"}},
      {"sherpa/pack1/tokens.txt", {"asr-pack1", "sherpa/pack1/tokens.txt"}},
      {"whisper/de/encoder_model.onnx", {"asr-de", "whisper/de/encoder_model.onnx"}},
      {"moonshine/en/encoder_model.onnx", {"", "moonshine/en/encoder_model.onnx"}},
      {"moonshine/fr/encoder_model.onnx", {"asr-fr", "moonshine/fr/encoder_model.onnx"}},
      {"odd name+\xC3\xBC.onnx", {"", "odd%20name%2B%C3%BC.onnx"}},
  };
  const auto items = PhoneModels::manifest();
  ASSERT_EQ(items.size(), expected.size());
  for (const auto& item : items) {
    SCOPED_TRACE(item.dest);
    auto it = expected.find(item.dest);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(item.group, it->second.first);
    EXPECT_EQ(item.asset, it->second.second);
    EXPECT_EQ(item.required, item.group.empty());  // the core group is required, no other
    if (item.dest != "model.gguf") {
      EXPECT_TRUE(item.parts.empty());  // 1000 bytes or less: one asset
      continue;
    }
    const fs::path file = root / item.dest;
    ASSERT_EQ(item.parts.size(), 3u);
    const std::int64_t sizes[] = {1000, 1000, 500};
    std::int64_t total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(item.parts[i].asset, "model.gguf.00" + std::to_string(i));
      EXPECT_EQ(item.parts[i].size, sizes[i]);
      EXPECT_EQ(item.parts[i].sha256, sliceSha256(file, i * 1000, 1000)) << i;
      total += item.parts[i].size;
    }
    EXPECT_EQ(total, item.size);
    EXPECT_EQ(item.sha256, PhoneModels::sha256(file));
  }
}
