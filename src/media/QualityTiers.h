#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/TaskPool.h"
#include "protocol/Protocol.h"

// The three quality tiers a client can pick with QUALITY. A tier changes the
// encoder's rate settings and the capture's frame rate, never the size.
struct QualityTier {
    int64_t fps;
    int64_t bitrate;  // bit/s
};

namespace Quality {

inline constexpr std::array<QualityTier, 3> kTiers = {{
    {60, 12000000},
    {30, 6000000},
    {30, 2000000},
}};

// The tier byte of a QUALITY payload; nothing unless it is exactly 1 byte.
std::optional<uint8_t> tierByte(VQP::ByteView payload);
// The row for `tier`; null above 2.
const QualityTier* tier(uint8_t tier);
// "quality tier=0 → 60fps 12Mbps (queued)"
std::string queuedLine(uint8_t tier, const QualityTier& row);

}  // namespace Quality

// Quality changes of one session, applied one after another in arrival order,
// each complete before the next begins, on a task pool. Runs without blocking
// a pool thread on another task: one runner at a time drains the changes.
// Thread-safe. Not cancelled with the session: a change still pending then
// reaches a stopped encoder and capturer, where it does nothing.
class QualityChain : public std::enable_shared_from_this<QualityChain> {
public:
    using Change = std::function<void()>;

    // `pool` must outlive the chain's work.
    void enqueue(TaskPool& pool, Change change);

private:
    void drain();

    std::mutex mutex_;
    std::deque<Change> pending_;
    bool running_ = false;
};
