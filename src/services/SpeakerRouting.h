#pragma once

#include <cstdint>

// Keeps the computer's own speakers silent while a session streams the desktop's
// sound, without silencing what the capture records: the sound is sent to a
// silent output that capture still hears, and back again afterwards.
// Implemented by the PulseAudio adapter; faked in tests. Calls may block briefly
// on the sound server; callers serialise them (SystemAudioMute holds its lock).
class SpeakerRouting {
public:
    enum class Outcome {
        noServer,  // the sound server cannot be reached: nothing was done
        noOutput,  // the sound server has no default output: nothing was done
        failed,    // the output exists but the routing could not be done (logged)
        done,
    };
    struct AwayResult {
        Outcome outcome = Outcome::noOutput;
        // The real output's mute state as read before routing (0 if unreadable).
        uint32_t previouslyMuted = 0;
    };

    virtual ~SpeakerRouting() = default;

    // Sends the desktop's sound away from the speakers.
    virtual AwayResult routeAway() = 0;
    // Undoes routeAway (and whatever of it is left); noServer or noOutput when
    // there is nothing to go back to.
    virtual Outcome routeBack() = 0;
    // Undoes a routing left behind by a process that ended without routeBack
    // (a crash); does nothing when none was left.
    virtual void recoverAfterCrash() = 0;
};
