#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "services/SpeakerRouting.h"

// The counted speaker mute: the first mute() of a series silences the speakers
// and remembers their earlier mute state, further calls only count, and the
// restore() that brings the count back to 0 undoes it. A new session that starts
// before the previous one's clean-up therefore keeps the speakers silent without
// losing the state from before the first session.
//
// One process-wide instance (shared()); tests build their own over a fake. Every
// call may come from any thread; the lock is held for the whole of each call,
// including the routing's calls into the sound server.
class SystemAudioMute {
public:
    explicit SystemAudioMute(std::shared_ptr<SpeakerRouting> routing = nullptr);

    // The process-wide instance, created on first use without a routing.
    static SystemAudioMute& shared();

    // Installs the platform's routing (once, at start-up, before any session).
    void setRouting(std::shared_ptr<SpeakerRouting> routing);

    // Called when a session starts capturing the screen and its sound.
    void mute();
    // Called once by every session's clean-up, also by sessions that never muted.
    void restore();
    // Ends every outstanding hold at once (SIGINT/SIGTERM); later restore()
    // calls of the ended sessions change nothing.
    void restoreAll();
    // Undoes a routing a crashed earlier run left behind (start-up); only while
    // no hold is active.
    void recoverAfterCrash();

    int64_t holdCount() const;

private:
    void releaseLastHold();  // with lock_ held and refCount_ just reached 0

    mutable std::mutex lock_;
    int64_t refCount_ = 0;
    uint32_t savedMuted_ = 0;
    std::shared_ptr<SpeakerRouting> routing_;
};
