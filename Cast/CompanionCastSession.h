#pragma once

#include "Cast/CastPorts.h"

namespace tavro {

// The glasses session casting uses: the process's companion session.
class CompanionCastSession final : public CastSession {
 public:
  bool isUp() const override;
  bool cast(const std::string& action, const std::optional<std::string>& host) override;
};

}  // namespace tavro
