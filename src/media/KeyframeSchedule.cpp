#include "media/KeyframeSchedule.h"

#include <limits>

bool KeyframeSchedule::due(int64_t ptsMicros, int32_t fps) const {
    if (!haveKeyframe_) return true;
    if (framesSinceKeyframe_ >= 2 * static_cast<int64_t>(fps)) return true;
    // Time stamps that go backwards never count as elapsed time.
    if (keyframePts_ > std::numeric_limits<int64_t>::max() - kMaxIntervalMicros) return false;
    return ptsMicros >= keyframePts_ + kMaxIntervalMicros;
}

void KeyframeSchedule::record(bool keyframe, int64_t ptsMicros) {
    if (keyframe) {
        haveKeyframe_ = true;
        framesSinceKeyframe_ = 1;
        keyframePts_ = ptsMicros;
    } else if (haveKeyframe_) {
        ++framesSinceKeyframe_;
    }
}
