#include "platform/x11/BufferFreshness.h"

namespace x11 {
namespace {

// A buffer more pictures behind than this is converted whole; the pool holds
// only a few buffers, so this covers one that a slow consumer kept a while.
constexpr size_t kSteps = 32;

}  // namespace

std::optional<std::vector<Rect>> BufferFreshness::advance(const void* buffer,
                                                          const ChangePlan& change, int32_t width,
                                                          int32_t height) {
    ++number_;
    steps_.push_back({number_, change});
    if (steps_.size() > kSteps) steps_.pop_front();

    auto held = shown_.find(buffer);
    std::optional<uint64_t> since;
    if (held != shown_.end()) since = held->second;
    shown_[buffer] = number_;
    // Steps after `since` must all be remembered for a partial update.
    if (!since || *since + 1 < steps_.front().number) return std::nullopt;
    std::vector<Rect> missed;
    for (const Step& step : steps_) {
        if (step.number <= *since) continue;
        if (step.change.full) return std::nullopt;
        missed.insert(missed.end(), step.change.rects.begin(), step.change.rects.end());
    }
    ChangePlan merged = planChanges(missed, width, height);
    if (merged.full) return std::nullopt;
    return merged.rects;
}

void BufferFreshness::reset() {
    steps_.clear();
    shown_.clear();
}

}  // namespace x11
