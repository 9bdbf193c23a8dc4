#pragma once

#include <cstdint>

namespace x11 {

// What a capture stream has done so far, for tests and measurements.
struct CaptureStats {
    uint64_t looks = 0;      // ticks that asked the server for the picture or its damage
    uint64_t grabbed = 0;    // changed pictures read, converted and handed on
    uint64_t partial = 0;    // of these, read and converted only where they changed
    uint64_t unchanged = 0;  // whole reads that found the picture as it was (nothing sent)
    uint64_t skipped = 0;    // ticks without a free buffer (consumer behind)
    bool shm = false;        // grabs go through shared memory
};

}  // namespace x11
