#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/HandlerTable.h"
#include "server/HostAddresses.h"

class ClientSession;

// What the rest of the system plugs into every session. Built once (in main,
// or by a test) and copied into each session by the server.
struct SessionHooks {
    using Step = std::function<void(ClientSession& session)>;

    std::shared_ptr<const HandlerTable> handlers;

    // Media start after a successful AUTH: runs on the session queue after
    // AUTH_OK has been sent and the server has been told (onAuthed). It owns
    // the media start-up (encoder, frame source, speaker mute, cursor-shape
    // updates) and calls session.startIdleTimer() once media run. Without
    // it, the session starts the idle timer itself.
    Step startMedia;

    // The display-information report, right after startMedia.
    Step sendDisplayInfo;

    // A keyframe for a client whose connection dropped video to keep up: run
    // on the session queue once the connection's queue has drained.
    Step requestKeyframe;

    // Undo steps of clean-up, run in order on the session queue after the
    // session's own timers are cancelled and before the server forgets it:
    // release held buttons/keys/modifiers, stop encoder and capture, restore
    // the speakers, switch the privacy overlay off. Each runs at most once.
    std::vector<Step> cleanupSteps;

    // The address and hardware address PAIR_OK reports. Empty: loopback, no MAC.
    HostAddressLookup hostAddresses;
};
