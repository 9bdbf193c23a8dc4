#pragma once

#include <functional>

#include "base/Expected.h"
#include "media/AudioBuffer.h"

// The desktop's sound as it plays (the monitor of the sink the desktop's
// audio goes to). Implemented by the PulseAudio adapter; faked in tests.
class AudioSource {
public:
    // Buffers arrive on the source's own thread, about every 10 ms.
    using BufferCallback = std::function<void(AudioBufferPtr)>;

    virtual ~AudioSource() = default;
    // Fails when there is no sound server or no stream. A source that can
    // wait for its server may instead log why, succeed and deliver once the
    // server answers (then calling the server-return callback).
    virtual Expected<void> start(BufferCallback onBuffer) = 0;
    virtual void stop() = 0;
    // Called (on the source's own thread) when the sound server came back after
    // a loss and the stream goes on: what was set up on the server is gone.
    // Sources that cannot lose their server never call it.
    virtual void setOnServerReturn(std::function<void()> callback) { (void)callback; }
};
