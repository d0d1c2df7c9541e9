#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Assistant/Inference/DomainError.h"
#include "SpeechFixtures.h"

namespace tavro::test {

// The generated sherpa fixtures: models/ (single model files), packs/ (pack folders), ref/.
inline std::filesystem::path sherpa(const std::string& relative) {
  return fixture("sherpa/" + relative);
}

// espeak-ng's voice, 3 s at 16 kHz.
inline const std::vector<float>& speech() {
  static const std::vector<float> samples = readF32(sherpa("ref/speech.f32"));
  return samples;
}

// Copies a generated pack folder to <models>/sherpa/<id>.
inline std::filesystem::path installPack(const std::filesystem::path& models, const std::string& pack,
                                         const std::string& id) {
  const std::filesystem::path to = models / "sherpa" / id;
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(sherpa("packs/" + pack), to, std::filesystem::copy_options::recursive);
  return to;
}

// Runs `fn` and checks that it throws the engine error (domain, code and, when given, text).
inline void expectDomainError(const std::function<void()>& fn, const std::string& domain, int code,
                              const std::string& text = {}) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << domain << " " << code << " " << text;
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), domain) << e.what();
    EXPECT_EQ(e.code(), code) << e.what();
    if (!text.empty()) {
      EXPECT_EQ(e.description(), text);
    }
  }
}

}  // namespace tavro::test
