#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "dispatch/SerialQueue.h"
#include "services/SpeakerRouting.h"

// The counted speaker mute: the first mute() of a series silences the speakers
// and remembers their earlier mute state, further calls only count, and the
// restore() that brings the count back to 0 undoes it. A new session that starts
// before the previous one's clean-up therefore keeps the speakers silent without
// losing the state from before the first session.
//
// The routing talks to the sound server, which may be slow or stopped, so it
// never runs on the caller's thread (often a session's I/O strand): mute() and
// restore() count at once and hand the routing to a thread of this object's
// own ("vq2.speakers"), which runs it in the order of the calls. restoreAll()
// and recoverAfterCrash() wait for that thread (start-up and the end only).
//
// One process-wide instance (shared()); tests build their own over a fake.
// Every call may come from any thread.
class SystemAudioMute {
public:
    explicit SystemAudioMute(std::shared_ptr<SpeakerRouting> routing = nullptr);

    // The process-wide instance, created on first use without a routing.
    static SystemAudioMute& shared();

    // Installs the platform's routing (once, at start-up, before any session).
    void setRouting(std::shared_ptr<SpeakerRouting> routing);

    // Called when a session starts capturing the screen and its sound. Returns at once.
    void mute();
    // Called once by every session's clean-up, also by sessions that never
    // muted. Returns at once.
    void restore();
    // Ends every outstanding hold at once (SIGINT/SIGTERM/SIGHUP) and waits for
    // the routing back; later restore() calls of the ended sessions change nothing.
    void restoreAll();
    // Undoes a routing a crashed earlier run left behind (start-up); only while
    // no hold is active. Waits.
    void recoverAfterCrash();
    // The sound server came back after a loss and forgot the routing: while a
    // hold is active, route away again. Returns at once.
    void reapply();

    // Waits until the routing asked for so far has run (tests, shutdown).
    void drain();

    int64_t holdCount() const;

private:
    // On the routing thread.
    void routeAway();
    void routeBack();

    mutable std::mutex lock_;
    int64_t refCount_ = 0;                     // guarded by lock_
    std::shared_ptr<SpeakerRouting> routing_;  // guarded by lock_
    uint32_t savedMuted_ = 0;                  // routing thread only
    bool serverUnreachableSaid_ = false;       // routing thread only
    std::shared_ptr<SerialQueue> worker_;
};
