#pragma once

#include <cstdint>

namespace x11 {

// What a capture stream has done so far, for tests and measurements.
struct CaptureStats {
    uint64_t grabbed = 0;   // pictures read from the server and converted
    uint64_t repeated = 0;  // unchanged pictures handed on again (damage)
    uint64_t skipped = 0;   // ticks without a free buffer (consumer behind)
    bool shm = false;       // grabs go through shared memory
};

}  // namespace x11
