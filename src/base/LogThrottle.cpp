#include "base/LogThrottle.h"

std::string LogThrottle::summary(std::string_view message, uint64_t omitted) {
    return "(repeated " + std::to_string(omitted) + " more times in the last second) " +
           std::string(message);
}

std::vector<std::string> LogThrottle::flush(Clock::time_point now, bool everything) {
    std::vector<std::string> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!everything && now - it->second.start < kWindow) {
            ++it;
            continue;
        }
        if (it->second.omitted > 0) out.push_back(summary(it->first, it->second.omitted));
        it = windows_.erase(it);
    }
    return out;
}

std::vector<std::string> LogThrottle::admit(std::string_view message, Clock::time_point now) {
    std::vector<std::string> out;
    // Ended windows are swept at most every window length, so a steady stream
    // of distinct lines costs no more than a lookup each.
    if (now >= nextSweep_) {
        out = flush(now);
        nextSweep_ = now + kWindow;
    }
    auto [it, fresh] = windows_.try_emplace(std::string(message), Window{now, 0, 0});
    Window& w = it->second;
    if (!fresh && now - w.start >= kWindow) {
        if (w.omitted > 0) out.push_back(summary(message, w.omitted));
        w = Window{now, 0, 0};
    }
    if (++w.seen <= burst_) {
        out.emplace_back(message);
    } else {
        ++w.omitted;
    }
    return out;
}
