#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "services/ScreenBlanker.h"

// The privacy mode: the desktop's monitors go dark while a client asks for it,
// and the blanking is re-applied periodically (new monitors too) until it is
// switched off. One process-wide instance (shared()); all blanker work runs
// on the overlay's own queue, so callers on session queues never wait for
// the display server.
class PrivacyOverlay {
public:
    explicit PrivacyOverlay(std::shared_ptr<ScreenBlanker> blanker = nullptr,
                            std::chrono::milliseconds reapply = std::chrono::milliseconds(500));
    ~PrivacyOverlay();

    static PrivacyOverlay& shared();

    // Installs the platform's blanker (once, at start-up, before any session).
    void setBlanker(std::shared_ptr<ScreenBlanker> blanker);

    // Any thread; the work happens later on the overlay's queue. On: logs
    // "privacy overlay disabled" first when already on (as a rebuild), then
    // "privacy overlay enabled screens=N". Off: restores and logs "privacy
    // overlay disabled" when it was on.
    void setEnabled(bool enabled);

    // Switches off and waits for it (shutdown); then the crash state is gone.
    void restoreNow();
    // Restores what a crashed earlier run left dark, and waits (start-up).
    void recoverAfterCrash();

    bool enabled() const;
    // Waits until the work queued so far is done (tests).
    void drain();

private:
    void show();
    void hide();

    std::shared_ptr<SerialQueue> queue_;
    std::chrono::milliseconds reapply_;
    std::shared_ptr<ScreenBlanker> blanker_;  // queue only (set before use)
    std::shared_ptr<Timer> timer_;            // queue only
    mutable std::mutex mutex_;
    bool shown_ = false;  // guarded by mutex_
};
