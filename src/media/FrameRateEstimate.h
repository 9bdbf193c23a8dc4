#pragma once

#include <cstdint>

// The rate at which frames really reach the encoder, from their time stamps.
// x264 spends its bit rate per frame at the rate it was opened with; a source
// that delivers fewer frames (a 30 fps source under a 60 fps tier, a screen
// that only sends changes) would get a fraction of the bit rate, so the
// encoder scales x264's rate by the ratio of the two (X264Params::setBitrate).
//
// The estimate is a moving average of the intervals between frames, each
// clamped to between half and four frame times of the expected rate: a pause
// never reads as a very low rate (the first frame after it may use at most
// four frames' worth of bits) and a burst never as a very high one.
// Not thread-safe; the encoder guards it.
class FrameRateEstimate {
public:
    // Starts at `fps` (at least 1), the rate the source was asked for.
    explicit FrameRateEstimate(int32_t fps) { reset(fps); }

    // A new expected rate (a quality change): the estimate starts over from it.
    void reset(int32_t fps);
    // A frame with this time stamp; time stamps that do not advance are ignored.
    void add(int64_t ptsMicros);
    // Frames per second, within [fps / 4, 2 x fps] of the expected rate.
    double fps() const { return 1e6 / meanIntervalMicros_; }

private:
    double expectedIntervalMicros_ = 0;
    double meanIntervalMicros_ = 0;
    bool havePts_ = false;
    int64_t lastPts_ = 0;
};
