#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/x11/ChangedArea.h"

namespace x11 {

// Tracks how far behind the current picture each pooled NV12 buffer is, so
// a buffer coming back from the pool is brought up to date by converting
// only what changed since it last held a frame, not the whole picture and
// not by copying the previous frame into it. One thread at a time.
class BufferFreshness {
public:
    // Records the next picture, which differs from the previous one by
    // `change`, and returns what `buffer` must have converted to show it:
    // the rectangles it missed, or nothing when it must be converted whole
    // (new buffer, too old, or a full change since).
    std::optional<std::vector<Rect>> advance(const void* buffer, const ChangePlan& change,
                                             int32_t width, int32_t height);
    // Every buffer stale (the picture was replaced, for example resized).
    void reset();

private:
    struct Step {
        uint64_t number;
        ChangePlan change;
    };
    uint64_t number_ = 0;                    // of the current picture
    std::deque<Step> steps_;                 // the latest pictures' changes, oldest first
    std::map<const void*, uint64_t> shown_;  // picture each buffer holds
};

}  // namespace x11
