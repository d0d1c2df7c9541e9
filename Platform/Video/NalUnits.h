#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Bytes.h"

namespace tavro {

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without their start codes.
std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace tavro
