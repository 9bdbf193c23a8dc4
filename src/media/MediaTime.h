#pragma once

#include <cstdint>
#include <optional>

// Conversions of a rational time stamp (value / timescale seconds) to integer
// ticks. Exact integer arithmetic (no floating point), so 1/3 s is 333333 us
// on every machine; halves round away from zero; results saturate at the
// int64 limits. A timescale of 0 or below has no meaning and gives nothing.
namespace MediaTime {

std::optional<int64_t> rescale(int64_t value, int64_t timescale, int64_t ticksPerSecond);

// The clock frames are stamped with (CLOCK_MONOTONIC, microseconds). Capture
// and encoder must agree on it: a still picture encoded again is stamped on
// the capture's time line.
int64_t monotonicMicros();

inline std::optional<int64_t> toMicros(int64_t value, int64_t timescale) {
    return rescale(value, timescale, 1'000'000);
}

}  // namespace MediaTime
