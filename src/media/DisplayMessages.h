#pragma once

#include <cstdint>
#include <optional>

#include "protocol/Protocol.h"

// DISPLAY_SELECT and DISPLAY_INFO payloads.
namespace DisplayMessages {

// The display index a DISPLAY_SELECT asks for: its first byte; nothing when empty.
std::optional<uint8_t> selectIndex(VQP::ByteView payload);

// Two bytes: the display count (at least 1, counts above 255 sent as 255) and
// `index` clamped into 0 … count − 1 (an index above 255 sent as 255).
VQP::Bytes infoPayload(int64_t count, int64_t index);

}  // namespace DisplayMessages
