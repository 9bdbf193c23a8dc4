#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "protocol/Protocol.h"
#include "server/Connection.h"
#include "server/Pairing.h"
#include "server/SessionHooks.h"

// The session's only ways to reach the server. Each hops to the server queue
// itself: pskProvider and onPairRequest synchronously, the others not.
struct SessionCallbacks {
    std::function<VQP::Bytes()> pskProvider;
    std::function<void()> onClose;
    std::function<void(const std::shared_ptr<ClientSession>&)> onAuthed;
    std::function<PairResult(const std::string& pin)> onPairRequest;  // may be empty
};

// Stream parameters handed to each new session.
struct MediaSettings {
    int64_t w = 1920;
    int64_t h = 1080;
    int64_t fps = 30;
    int64_t bitrate = 8000000;
    bool testPattern = false;
};

struct SessionTiming {
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds idleCheckInterval{10000};
};

// The server's side of one accepted connection, from hand-over until the
// connection is cancelled. All of its work runs on its own serial queue:
// connection callbacks, frame cutting, handlers, sending, timers, clean-up.
// Only start() and terminate() may be called from other threads.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    static constexpr size_t kMaxReceive = 65536;
    // Bytes of answers (WELCOME, PONG, ...) a peer may leave unread before it
    // counts as broken or hostile and gets a BYE. A peer without the key can
    // only ask for small answers; an authenticated one may ask for a PONG as
    // large as a PING (2 MiB) and for a clipboard image (8 MiB), and one
    // frame is always admitted while the queue holds less than the budget.
    static constexpr size_t kPendingControlBudget = 64 * 1024;
    static constexpr size_t kAuthedControlBudget = 4 * 1024 * 1024;

    // The largest payload accepted for `type` in the given state: the
    // catalogue's limit once authenticated, VQP::kDefaultPayloadLimit before.
    static uint32_t payloadLimit(VQP::MsgType type, bool authed);

    // Does not touch the connection.
    ClientSession(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Connection> conn,
                  SessionCallbacks callbacks, uint16_t listenPort, MediaSettings media,
                  SessionHooks hooks = {}, SessionTiming timing = {});
    ~ClientSession();

    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Begins the connection and the receive loop. Any thread, once.
    void start();

    // The one way to send: numbers the frame with the next sequence number
    // and hands it to the connection. Session queue only.
    void send(VQP::MsgType type, VQP::ByteView payload, uint16_t flags = 0);
    // send, for a frame built in place: `frame` holds VQP::kHeaderSize bytes
    // of room, then the payload. The header is written there and the buffer
    // handed over without a copy.
    void sendFrame(VQP::MsgType type, VQP::Bytes frame, uint16_t flags = 0);
    // send, then `then` on the session queue once the frame has been handed
    // to the network (successfully or not).
    void sendThenComplete(VQP::MsgType type, VQP::ByteView payload, uint16_t flags,
                          std::function<void()> then);

    // Ends the connection with a BYE carrying `reason`, then a graceful
    // close. Any thread; only schedules. Repeated calls are harmless.
    void terminate(VQP::ByeReason reason);

    // Starts the idle time-out (media start calls it once media run).
    void startIdleTimer();

    // ---- Read on the session queue. ----
    SerialQueue& queue() { return *queue_; }
    bool authed() const { return authed_; }
    // The peer's IP address as the socket gives it; empty when unknown.
    std::string peerAddress() const;
    const MediaSettings& media() const { return media_; }
    uint16_t listenPort() const { return listenPort_; }
    uint32_t sendSeq() const { return sendSeq_; }
    std::chrono::steady_clock::time_point lastActivityAt() const { return lastActivityAt_; }

    // Per-session state of another subsystem (pointer state, encoder, ...),
    // created on first use and released with the session. Session queue only.
    template <class T>
    T& local() {
        auto& slot = locals_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    void receiveNext();
    void onState(Connection::State state, const std::string& description);
    void drainFrames();
    void handle(const VQP::Header& header, VQP::Bytes payload);
    void unexpected(VQP::MsgType type);
    void performTerminate(VQP::ByeReason reason);
    void cleanup();

    // Handshake (SessionAuth.cpp) and pairing (SessionPairing.cpp).
    void handleHello(const VQP::Bytes& payload);
    void handleAuth(const VQP::Bytes& payload);
    void refuseAuth(VQP::ByeReason reason, const std::string& why);
    void handlePairReq(const VQP::Bytes& payload);
    // " from <address>" for lines about what a peer did; empty when unknown.
    std::string fromPeer() const;

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Connection> conn_;
    SessionCallbacks callbacks_;
    uint16_t listenPort_;
    MediaSettings media_;
    SessionHooks hooks_;
    SessionTiming timing_;

    uint32_t sendSeq_ = 0;
    VQP::Bytes clientNonce_;
    VQP::Bytes serverNonce_;
    bool authed_ = false;

    VQP::Bytes rxBuf_;
    size_t rxStart_ = 0;          // bytes before this offset are consumed
    bool framingBroken_ = false;  // a fatal framing error: ignore further bytes
    std::chrono::steady_clock::time_point lastActivityAt_;
    std::shared_ptr<Timer> idleTimer_;
    bool cleanedUp_ = false;
    std::bitset<256> unhandledLogged_;

    std::unordered_map<std::type_index, std::shared_ptr<void>> locals_;
};
