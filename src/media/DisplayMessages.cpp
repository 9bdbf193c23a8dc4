#include "media/DisplayMessages.h"

#include <algorithm>

namespace DisplayMessages {

std::optional<uint8_t> selectIndex(VQP::ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return payload[0];
}

VQP::Bytes infoPayload(int64_t count, int64_t index) {
    count = std::max<int64_t>(count, 1);
    // Clamped against the real count, then capped to what one byte holds.
    const int64_t clamped = std::clamp<int64_t>(index, 0, count - 1);
    return {static_cast<uint8_t>(std::min<int64_t>(count, 255)),
            static_cast<uint8_t>(std::min<int64_t>(clamped, 255))};
}

}  // namespace DisplayMessages
