#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/pulse/RoutingState.h"
#include "services/SpeakerRouting.h"

class PulseSync;

// Speaker silence by routing, not muting: muting the real output would also
// silence its monitor, and with it what the capture records. routeAway() loads
// a null sink, makes it the default and moves every playing stream onto it, so
// the speakers fall silent while the capture (which follows the default sink's
// monitor) still hears everything; routeBack() moves the streams back, makes the
// earlier default the default again and unloads the null sink. While routed,
// the way back is kept in a state file so the next start can undo it after a
// crash. Each call opens its own short connection to the sound server.
class PulseSpeakerRouting : public SpeakerRouting {
public:
    static constexpr const char* kSilentSink = "velqor_silence";

    // `statePath`: where the way back is kept while routed; `server` empty: the
    // default sound server.
    explicit PulseSpeakerRouting(std::string statePath, std::string server = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // The support folder + "/audio-routing.state".
    static std::string defaultStatePath();

    AwayResult routeAway() override;
    Outcome routeBack() override;
    void recoverAfterCrash() override;

private:
    // Puts the streams and the default back and unloads the silent sink; with
    // an empty `state` the streams go to the default. False when the silent
    // sink may still stand (the state file is then kept).
    bool undo(PulseSync& pulse, const RoutingState& state);
    // Moves the streams playing on `from` (going back: to their `homes` where
    // those exist) and the recordings of its monitor to `to`. False when some
    // could not be moved (logged).
    bool moveEverything(PulseSync& pulse, const std::string& from, const std::string& to,
                        const std::map<uint32_t, std::string>& homes);
    bool connect(PulseSync& pulse, bool logFailure);

    std::string statePath_;
    std::string server_;
    std::chrono::milliseconds timeout_;
    std::optional<RoutingState> routed_;
};
