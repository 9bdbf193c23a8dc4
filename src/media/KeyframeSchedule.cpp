#include "media/KeyframeSchedule.h"

#include <algorithm>
#include <limits>

bool KeyframeSchedule::due(int64_t ptsMicros, int32_t fps) const {
    if (!haveKeyframe_) return true;
    if (framesSinceKeyframe_ >= 2 * static_cast<int64_t>(fps)) return true;
    // Time stamps that go backwards never count as elapsed time.
    if (keyframePts_ > std::numeric_limits<int64_t>::max() - kMaxIntervalMicros) return false;
    const int64_t deadline = keyframePts_ + kMaxIntervalMicros;
    if (ptsMicros >= deadline) return true;
    if (ptsMicros < deadline - kLongestPaceMicros) return false;
    // The next frame would land past the deadline: this one is the last in time.
    return deadline - ptsMicros < widestGap_ - kRoundingMicros;
}

void KeyframeSchedule::record(bool keyframe, int64_t ptsMicros) {
    if (keyframe) {
        haveKeyframe_ = true;
        framesSinceKeyframe_ = 1;
        keyframePts_ = ptsMicros;
        widestGap_ = 0;
    } else if (haveKeyframe_) {
        ++framesSinceKeyframe_;
        if (ptsMicros > lastPts_) {
            // Unsigned: the distance between any two time stamps fits.
            uint64_t gap = static_cast<uint64_t>(ptsMicros) - static_cast<uint64_t>(lastPts_);
            if (gap <= static_cast<uint64_t>(kLongestPaceMicros))
                widestGap_ = std::max(widestGap_, static_cast<int64_t>(gap));
        }
    }
    lastPts_ = ptsMicros;
}
