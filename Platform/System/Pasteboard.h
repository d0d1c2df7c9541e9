#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/System/Service.h"

namespace tavro {

class SdlPasteboard;

// The general pasteboard the screens copy to: one text at a time.
class Pasteboard : public InstalledService<Pasteboard, SdlPasteboard> {
 public:
  virtual ~Pasteboard() = default;
  virtual void setString(const std::string& text) = 0;
  virtual std::optional<std::string> string() = 0;
  // Whether it holds a text now (the screens check this after a copy).
  virtual bool hasStrings() = 0;

  static std::shared_ptr<Pasteboard> general() { return shared(); }
};

// The desktop's clipboard through SDL. It works once a window has started SDL's video; before
// that nothing is kept and it holds no text.
class SdlPasteboard final : public Pasteboard {
 public:
  void setString(const std::string& text) override;
  std::optional<std::string> string() override;
  bool hasStrings() override;
};

// A pasteboard in memory for tests, which can also refuse what it is given.
class RecordingPasteboard final : public Pasteboard {
 public:
  void setString(const std::string& text) override;
  std::optional<std::string> string() override;
  bool hasStrings() override;

  void setRefuses(bool refuses);
  std::vector<std::string> writes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
  bool refuses_ = false;
};

}  // namespace tavro
