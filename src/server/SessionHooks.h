#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/Protocol.h"
#include "server/HostAddresses.h"

class ClientSession;

// Handlers for the messages an authenticated client may send (pointer, key,
// clipboard, quality, ...). Each subsystem registers its own from its own
// files; the session core dispatches to them. Handlers run on the session
// queue and receive the frame's payload as their own buffer.
class HandlerTable {
public:
    using Handler = std::function<void(ClientSession& session, VQP::Bytes payload)>;

    // False (and nothing registered) for a type that is not an
    // authenticated client-to-server message (see isAuthedClientType).
    bool set(VQP::MsgType type, Handler handler);
    // Null when no handler has been registered yet.
    const Handler* find(VQP::MsgType type) const;

    // The client-to-server types allowed only after authentication, PING
    // aside (the core answers it itself).
    static bool isAuthedClientType(VQP::MsgType type);

private:
    std::array<Handler, 256> handlers_{};
};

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
