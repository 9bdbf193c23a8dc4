#pragma once

#include <array>
#include <functional>

#include "protocol/Protocol.h"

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

    // The catalogue's client-to-server types allowed only after
    // authentication, PING aside (the core answers it itself).
    static bool isAuthedClientType(VQP::MsgType type);

private:
    std::array<Handler, 256> handlers_{};
};
