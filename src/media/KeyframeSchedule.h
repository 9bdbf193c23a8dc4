#pragma once

#include <cstdint>

// When the encoder must force an IDR frame. x264 cannot change its keyframe
// interval while running and frame rates change live, so x264 runs with an
// unbounded interval and this schedule asks for a keyframe once 2 x fps
// frames or 2 seconds of presentation time have passed since the last one.
// A busy encoder skips frames, so the first frame past the 2 s may come long
// after them: a frame is also a keyframe when the next one, as far off as the
// widest gap since the last keyframe, would come later than the 2 s.
// Used by the encoder thread only.
class KeyframeSchedule {
public:
    static constexpr int64_t kMaxIntervalMicros = 2'000'000;
    // Gaps up to this long are the pace frames come at; a longer one is a
    // pause of the source (a still screen) and says nothing of the next gap.
    static constexpr int64_t kLongestPaceMicros = 500'000;
    // Time stamps are rounded to whole microseconds: the gaps of a steady
    // rate differ by one, and its next frame falls on the 2 s exactly.
    static constexpr int64_t kRoundingMicros = 1;

    // True when the next frame, at `ptsMicros`, must be a keyframe.
    bool due(int64_t ptsMicros, int32_t fps) const;
    // Records a frame the encoder produced.
    void record(bool keyframe, int64_t ptsMicros);

private:
    bool haveKeyframe_ = false;
    int64_t framesSinceKeyframe_ = 0;  // counting the keyframe itself
    int64_t keyframePts_ = 0;
    int64_t lastPts_ = 0;    // of the last frame recorded
    int64_t widestGap_ = 0;  // between frames since the keyframe, pauses left out
};
