#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/Protocol.h"

// The transport of one client session: a byte stream with states, bounded
// receives, ordered sends with completions and a graceful cancel. Every
// method is called on the owning session's queue, and every handler is
// delivered there.
class Connection {
public:
    enum class State { preparing, ready, failed, cancelled };

    // `description` is the text logged after "conn state=": "preparing",
    // "ready", "failed(<error>)" or "cancelled".
    using StateHandler = std::function<void(State state, const std::string& description)>;
    // Data (possibly empty), whether the peer closed its sending side, and an
    // error description. An error ends the receive loop.
    using ReceiveHandler =
        std::function<void(VQP::Bytes data, bool complete, std::optional<std::string> error)>;
    // Called once the frame has been handed to the network, with an error
    // description if that failed.
    using SendCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~Connection() = default;

    // Begins the connection; `handler` sees every later state change.
    virtual void start(StateHandler handler) = 0;
    // Asks for the next chunk of 1 to `maxBytes` bytes. One request at a time.
    virtual void receive(size_t maxBytes, ReceiveHandler handler) = 0;
    // Queues one complete frame; frames go out in the order of the calls. A
    // connection with a bounded queue may instead drop media frames (VIDEO,
    // AUDIO) and let control frames go out ahead of queued media; it then
    // renumbers frames (header bytes 8-11) in the order they go out, so the
    // peer still sees consecutive numbers. A dropped frame completes without
    // error: the drop is deliberate and the connection logs it.
    virtual void send(VQP::Bytes frame, SendCompletion completion) = 0;
    // Graceful: frames already handed over are still delivered, then the
    // connection closes and reports `cancelled`.
    virtual void cancel() = 0;
    virtual State state() const = 0;
    // Called on the session queue when dropped video has left the decoder
    // without a reference and the queue has drained: the next VIDEO should be
    // a keyframe. Connections that never drop ignore it.
    virtual void setOnKeyframeNeeded(std::function<void()> handler) { (void)handler; }
    // How many bytes of control frames (everything but media) may wait unread
    // before the peer counts as not reading. Past it the connection drops what
    // is queued, keeps only a BYE, and calls the overflow handler once, on the
    // session queue. Connections without a queue of their own ignore both.
    virtual void setControlBudget(size_t bytes) { (void)bytes; }
    virtual void setOnOverflow(std::function<void()> handler) { (void)handler; }
    // The peer's IP address as text ("192.168.1.20", "fe80::1"; an IPv4 peer of
    // a dual-stack socket in its IPv4 form), for log lines; empty when unknown.
    virtual std::string peerAddress() const { return {}; }
};
