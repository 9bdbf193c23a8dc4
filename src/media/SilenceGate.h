#pragma once

#include <cstdint>

#include "media/AudioBuffer.h"

// Which captured audio buffers are worth sending. A sound server that keeps an
// idle output running (PipeWire's PulseAudio layer does not let a recording
// leave it to sleep) delivers digital silence without end: raw float PCM at
// about 3 Mbit/s that says nothing. Once buffers of exact zeros have lasted
// kHoldMicros, the gate holds them back until a buffer carries any other
// sample, which passes at once; so a session on a silent desktop sends no
// AUDIO, as it does where the output sleeps. Short pauses within sound (under
// the hold) still go out, so nothing audible is cut. One per stream; one
// thread at a time.
class SilenceGate {
public:
    static constexpr int64_t kHoldMicros = 500'000;

    // Whether to send `buffer`. Buffers it cannot read pass (the audio path
    // drops and reports them).
    bool pass(const AudioBuffer& buffer);

private:
    int64_t silentMicros_ = 0;  // length of the run of zero buffers so far
};
