/*
 * Keeps the rate as a mean interval in microseconds, which each advancing time stamp pulls a
 * sixteenth of the way towards the newest gap.
 */
#include "media/FrameRateEstimate.h"

#include <algorithm>

namespace {
// Weight of each new interval: about half a second of frames at 30 fps.
constexpr double kWeight = 1.0 / 16;
}  // namespace

void FrameRateEstimate::reset(int32_t fps) {
    expectedIntervalMicros_ = 1e6 / std::max(fps, 1);
    meanIntervalMicros_ = expectedIntervalMicros_;
    havePts_ = false;
}

void FrameRateEstimate::add(int64_t ptsMicros) {
    if (havePts_ && ptsMicros > lastPts_) {
        double interval = static_cast<double>(ptsMicros - lastPts_);
        // With 30 fps expected, a one-second pause counts as about 133333, moving the mean from
        // 33333 to about 39583.
        interval = std::clamp(interval, expectedIntervalMicros_ / 2, expectedIntervalMicros_ * 4);
        meanIntervalMicros_ += (interval - meanIntervalMicros_) * kWeight;
    }
    if (!havePts_ || ptsMicros > lastPts_) lastPts_ = ptsMicros;
    havePts_ = true;
}
