#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without their start codes.
std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size);

// A NAL unit's payload after its header byte, with the emulation-prevention bytes (the 03 of
// 00 00 03) taken out.
Bytes rbspOf(const Bytes& nal);

}  // namespace tavro
