#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

#include "dispatch/SerialQueue.h"
#include "server/Connection.h"
#include "server/Outbox.h"

// A server-side TLS connection on an Asio strand (the session's queue).
//
// Sends go through an Outbox (bounded media, control first, numbered as they
// leave) with one async_write in flight. cancel() is graceful: the
// connection reports `cancelled` at once (so the session cleans up without
// waiting for the peer), while in the background queued writes finish, the
// pending read is cancelled, close_notify is sent with async_shutdown, our side
// of the TCP stream is shut, what the peer still sends is read and discarded
// until it closes (so no reset destroys the BYE before the peer read it), and a
// guard timer closes the socket if the peer does not finish in time. A peer
// that closes without close_notify, or sends data after ours, is a normal
// end, not an error. The background part keeps the connection alive by
// itself; `openCount` (optional) counts sockets not yet closed, so an
// orderly shutdown can wait for the last BYE to leave.
class TLSConnection : public Connection, public std::enable_shared_from_this<TLSConnection> {
public:
    using Socket = asio::ip::tcp::socket;

    // `socket` must belong to the io_context behind `queue`.
    TLSConnection(SerialQueue& queue, Socket socket, asio::ssl::context& tls,
                  std::chrono::milliseconds closeGuard = std::chrono::seconds(2),
                  std::shared_ptr<std::atomic<int>> openCount = nullptr, OutboxLimits limits = {});
    ~TLSConnection() override;

    void start(StateHandler handler) override;
    void receive(size_t maxBytes, ReceiveHandler handler) override;
    void send(VQP::Bytes frame, SendCompletion completion) override;
    void cancel() override;
    State state() const override { return state_; }
    void setOnKeyframeNeeded(std::function<void()> handler) override {
        keyframeNeeded_ = std::move(handler);
    }
    void setControlBudget(size_t bytes) override { outbox_.setControlBudget(bytes); }
    void setOnOverflow(std::function<void()> handler) override {
        overflowHandler_ = std::move(handler);
    }
    std::string peerAddress() const override { return peerAddress_; }

    // The text peerAddress() gives for a connected socket; empty if it has no peer.
    static std::string addressOf(const Socket& socket);

    // Session queue only.
    const OutboxStats& outboxStats() const { return outbox_.stats(); }

private:
    void setState(State state, const std::string& description);
    void startRead();
    void writeNext();
    void continueClosing();
    void linger();
    void closeNow();
    void settleOutbox();

    SerialQueue::Executor executor_;
    std::string peerAddress_;  // read before the stream takes the socket
    asio::ssl::stream<Socket> stream_;
    asio::steady_timer guard_;
    std::chrono::milliseconds closeGuard_;
    StateHandler stateHandler_;
    State state_ = State::preparing;

    ReceiveHandler pendingReceive_;  // asked for before the handshake finished
    size_t pendingMax_ = 0;
    VQP::Bytes readBuf_;
    VQP::Bytes discardBuf_;  // the peer's bytes after our close_notify
    bool reading_ = false;

    Outbox outbox_;
    std::vector<Outbox::Item> inFlight_;  // the frames of the write under way
    bool writing_ = false;
    std::function<void()> keyframeNeeded_;
    std::function<void()> overflowHandler_;

    bool established_ = false;  // handshake done
    bool closing_ = false;      // graceful close under way
    bool shutdownStarted_ = false;
    bool closed_ = false;  // socket closed
    std::shared_ptr<std::atomic<int>> openCount_;
};
