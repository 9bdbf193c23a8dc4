#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/AudioSource.h"

// The desktop's sound from PulseAudio (or PipeWire's pulse layer): a record
// stream of 48000 Hz stereo float32le, interleaved, in fragments of about
// 10 ms, from the monitor of the default sink. It follows the default sink, so
// while the speakers are routed to a silent sink (PulseSpeakerRouting) it
// records that sink's monitor, and the stream keeps its sound.
//
// Buffers arrive on the sound client's own thread, with pts from
// CLOCK_MONOTONIC in nanoseconds. start() and stop() are for any other thread,
// never for the buffer callback itself.
//
// A sound server that goes away while the stream runs (restarted by the
// desktop) is logged once; a thread of this source then tries a new
// connection with growing pauses, and once the server answers the stream goes
// on and the server-return callback runs (on that thread). A start that finds
// no server (or no stream) logs why and succeeds all the same: that thread
// tries in the same way, and the stream starts once the server answers.
class PulseAudioSource : public AudioSource {
public:
    // `server` empty: the default sound server. A server is never started.
    explicit PulseAudioSource(std::string server = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~PulseAudioSource() override;

    Expected<void> start(BufferCallback onBuffer) override;
    void stop() override;
    void setOnServerReturn(std::function<void()> callback) override;

    // The source the stream records from now; "" when not running.
    std::string currentDevice() const;

    struct Impl;  // the sound client's state, shared with its callbacks

private:
    Expected<void> open();
    void supervise(bool started);

    std::string server_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex startStop_;
    std::unique_ptr<Impl> impl_;      // guarded by startStop_
    BufferCallback onBuffer_;         // guarded by startStop_
    std::function<void()> onReturn_;  // guarded by startStop_

    std::mutex watchMutex_;
    std::condition_variable watch_;
    bool lost_ = false;      // guarded by watchMutex_
    bool stopping_ = false;  // guarded by watchMutex_
    std::thread supervisor_;
};
