/*
 * Reads and looks up a client's tier, words its log line, and runs quality changes one at a time
 * through a queue with a single pool task.
 */
#include "media/QualityTiers.h"

namespace Quality {

std::optional<uint8_t> tierByte(VQP::ByteView payload) {
    if (payload.size() != 1) return std::nullopt;
    return payload[0];
}

const QualityTier* tier(uint8_t tier) {
    return tier < kTiers.size() ? &kTiers[tier] : nullptr;
}

std::string queuedLine(uint8_t tier, const QualityTier& row) {
    return "quality tier=" + std::to_string(tier) + " → " + std::to_string(row.fps) + "fps " +
           std::to_string(row.bitrate / 1000000) + "Mbps (queued)";
}

}  // namespace Quality

void QualityChain::enqueue(TaskPool& pool, Change change) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(change));
        if (running_) return;  // the runner picks it up after the ones before it
        running_ = true;
    }
    pool.post([self = shared_from_this()] { self->drain(); });
}

void QualityChain::drain() {
    for (;;) {
        Change next;
        {
            std::lock_guard lock(mutex_);
            // The empty check and the clearing of running_ share one lock: a concurrent enqueue
            // either leaves its change for this loop or sees running_ false and posts a new
            // runner.
            if (pending_.empty()) {
                running_ = false;
                return;
            }
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        // Called without the lock, so a change may itself enqueue another.
        next();
    }
}
