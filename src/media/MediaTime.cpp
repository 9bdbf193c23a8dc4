/*
 * Turns value/timescale seconds into whole ticks through a 128-bit product, and reads the
 * monotonic clock in microseconds.
 */
#include "media/MediaTime.h"

#include <time.h>

#include <limits>

namespace MediaTime {

__extension__ typedef __int128 Int128;  // GCC/Clang builtin; marked so -Wpedantic accepts it

std::optional<int64_t> rescale(int64_t value, int64_t timescale, int64_t ticksPerSecond) {
    if (timescale <= 0 || ticksPerSecond <= 0) return std::nullopt;
    // |value| * ticksPerSecond needs up to 126 bits.
    Int128 scaled = static_cast<Int128>(value) * ticksPerSecond;
    bool negative = scaled < 0;
    Int128 magnitude = negative ? -scaled : scaled;
    Int128 quotient = magnitude / timescale;
    Int128 remainder = magnitude % timescale;
    // Working on the magnitude makes both signs round alike. With 1,000,000 ticks, 2/3 s gives
    // 666666 remainder 2; 4 >= 3, so 666667, and -2/3 s gives -666667.
    if (remainder * 2 >= timescale) ++quotient;  // half away from zero
    if (negative) quotient = -quotient;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (quotient > kMax) return kMax;
    if (quotient < kMin) return kMin;
    return static_cast<int64_t>(quotient);
}

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace MediaTime
