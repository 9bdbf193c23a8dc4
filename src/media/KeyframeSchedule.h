#pragma once

#include <cstdint>

// When the encoder must force an IDR frame. x264 cannot change its keyframe
// interval while running and frame rates change live, so x264 runs with an
// unbounded interval and this schedule asks for a keyframe once 2 x fps
// frames or 2 seconds of presentation time have passed since the last one.
// Used by the encoder thread only.
class KeyframeSchedule {
public:
    static constexpr int64_t kMaxIntervalMicros = 2'000'000;

    // True when the next frame, at `ptsMicros`, must be a keyframe.
    bool due(int64_t ptsMicros, int32_t fps) const;
    // Records a frame the encoder produced.
    void record(bool keyframe, int64_t ptsMicros);

private:
    bool haveKeyframe_ = false;
    int64_t framesSinceKeyframe_ = 0;  // counting the keyframe itself
    int64_t keyframePts_ = 0;
};
