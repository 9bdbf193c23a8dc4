#pragma once

// Darkens and restores the desktop's own monitors without touching what is
// captured from them. Implemented by a platform adapter; faked in tests.
// Called only from the privacy overlay's queue (one thread at a time).
class ScreenBlanker {
public:
    virtual ~ScreenBlanker() = default;

    // Darkens every monitor, remembering (and persisting, for crash recovery)
    // how each looked before the first call since the last restore. Called
    // again periodically, so monitors connected since are darkened too.
    // Returns the number of monitors dark now.
    virtual int blank() = 0;
    // Gives every darkened monitor its earlier look back; nothing when none is dark.
    virtual void restore() = 0;
    // Restores what a crashed earlier run left dark (start-up).
    virtual void recoverAfterCrash() = 0;
};
