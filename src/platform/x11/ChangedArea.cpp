#include "platform/x11/ChangedArea.h"

#include <algorithm>

namespace x11 {
namespace {

// Rectangles closer than this (in both directions) are read as one.
constexpr int32_t kNear = 32;
// More separate rectangles than this after merging: read everything.
constexpr size_t kMaxRects = 16;
// Changed share of the picture above which a full read is used.
constexpr int64_t kFullPercent = 50;

bool near(const Rect& a, const Rect& b) {
    return a.x - kNear < b.x + b.width && b.x - kNear < a.x + a.width &&
           a.y - kNear < b.y + b.height && b.y - kNear < a.y + a.height;
}

Rect boundingBox(const Rect& a, const Rect& b) {
    int32_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    int32_t right = std::max(a.x + a.width, b.x + b.width);
    int32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

// Clipped to the picture and widened to even corners; empty when outside.
bool clipToEven(Rect r, int32_t width, int32_t height, Rect& out) {
    int64_t left = std::max<int64_t>(r.x, 0), top = std::max<int64_t>(r.y, 0);
    int64_t right = std::min<int64_t>(int64_t(r.x) + r.width, width);
    int64_t bottom = std::min<int64_t>(int64_t(r.y) + r.height, height);
    if (r.width <= 0 || r.height <= 0 || left >= right || top >= bottom) return false;
    left &= ~int64_t(1);
    top &= ~int64_t(1);
    right = std::min<int64_t>((right + 1) & ~int64_t(1), width);
    bottom = std::min<int64_t>((bottom + 1) & ~int64_t(1), height);
    out = {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
    return true;
}

}  // namespace

ChangePlan planChanges(const std::vector<Rect>& changed, int32_t width, int32_t height) {
    ChangePlan plan;
    if (width < 1 || height < 1) return plan;
    // Many small damage boxes (text scrolling, a busy page) would cost more
    // in merging and round trips than one full read.
    if (changed.size() > kMaxRects * 8) {
        plan.full = true;
        return plan;
    }
    std::vector<Rect> rects;
    for (const Rect& r : changed) {
        Rect clipped;
        if (clipToEven(r, width, height, clipped)) rects.push_back(clipped);
    }
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < rects.size() && !merged; ++i) {
            for (size_t j = i + 1; j < rects.size(); ++j) {
                if (!near(rects[i], rects[j])) continue;
                rects[i] = boundingBox(rects[i], rects[j]);
                rects.erase(rects.begin() + std::ptrdiff_t(j));
                merged = true;
                break;
            }
        }
    }
    int64_t covered = 0;
    for (const Rect& r : rects) covered += r.area();
    if (rects.size() > kMaxRects || covered * 100 > int64_t(width) * height * kFullPercent) {
        plan.full = true;
        return plan;
    }
    plan.rects = std::move(rects);
    return plan;
}

}  // namespace x11
