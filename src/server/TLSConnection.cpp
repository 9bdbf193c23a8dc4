#include "server/TLSConnection.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "base/Log.h"

namespace {

const std::string kCancelledError = "connection cancelled";

}  // namespace

TLSConnection::TLSConnection(SerialQueue& queue, Socket socket, asio::ssl::context& tls,
                             std::chrono::milliseconds closeGuard,
                             std::shared_ptr<std::atomic<int>> openCount, OutboxLimits limits)
    : executor_(queue.executor()),
      peerAddress_(addressOf(socket)),
      stream_(std::move(socket), tls),
      guard_(executor_),
      closeGuard_(closeGuard),
      outbox_(limits),
      openCount_(std::move(openCount)) {
    if (openCount_) ++*openCount_;
}

std::string TLSConnection::addressOf(const Socket& socket) {
    std::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

TLSConnection::~TLSConnection() {
    if (!closed_ && openCount_) --*openCount_;
}

void TLSConnection::setState(State state, const std::string& description) {
    state_ = state;
    if (stateHandler_) {
        StateHandler handler = stateHandler_;  // the handler may replace ours
        handler(state, description);
    }
}

void TLSConnection::start(StateHandler handler) {
    stateHandler_ = std::move(handler);
    setState(State::preparing, "preparing");
    if (state_ != State::preparing) return;  // cancelled from the handler
    std::error_code ignored;
    stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        asio::bind_executor(executor_, [self = shared_from_this()](const std::error_code& ec) {
            if (self->closed_) return;
            if (ec) {
                if (self->closing_)
                    self->closeNow();
                else
                    self->setState(State::failed, "failed(" + ec.message() + ")");
                return;
            }
            self->established_ = true;
            if (self->closing_) {
                // Cancelled during the handshake with frames queued: deliver them now.
                self->continueClosing();
                return;
            }
            self->setState(State::ready, "ready");
            if (self->state_ != State::ready || self->closing_) return;
            if (self->pendingReceive_) self->startRead();
            self->writeNext();
        }));
}

void TLSConnection::receive(size_t maxBytes, ReceiveHandler handler) {
    pendingReceive_ = std::move(handler);
    pendingMax_ = maxBytes == 0 ? 1 : maxBytes;
    if (state_ == State::ready && !closing_ && !reading_) startRead();
}

void TLSConnection::startRead() {
    reading_ = true;
    readBuf_.resize(pendingMax_);
    ReceiveHandler handler = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    stream_.async_read_some(
        asio::buffer(readBuf_),
        asio::bind_executor(executor_, [self = shared_from_this(), handler = std::move(handler)](
                                           const std::error_code& ec, size_t n) {
            self->reading_ = false;
            if (self->closed_) return;
            if (self->closing_) {
                // Our own close cancelled the read; what it carried is dropped.
                self->continueClosing();
                return;
            }
            VQP::Bytes data(self->readBuf_.begin(),
                            self->readBuf_.begin() + static_cast<std::ptrdiff_t>(n));
            if (!ec) {
                handler(std::move(data), false, std::nullopt);
            } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                // The peer closed its side, with or without close_notify.
                handler(std::move(data), true, std::nullopt);
            } else {
                handler({}, false, ec.message());
            }
        }));
}

void TLSConnection::send(VQP::Bytes frame, SendCompletion completion) {
    if (closing_ || state_ == State::failed || state_ == State::cancelled) {
        if (completion) {
            asio::post(executor_,
                       [completion = std::move(completion)] { completion(kCancelledError); });
        }
        return;
    }
    const bool overflowedBefore = outbox_.overflowed();
    const size_t unread = outbox_.controlBytes();
    auto dropped = outbox_.push(std::move(frame), std::move(completion), Outbox::Clock::now());
    for (auto& item : dropped) {
        if (item.completion) item.completion(std::nullopt);
    }
    if (outbox_.overflowed() && !overflowedBefore) {
        vqLog("peer not reading: " + std::to_string(unread) +
              " B of control frames unread — closing");
        if (overflowHandler_) {
            // Not from inside send(): the handler ends the session.
            asio::post(executor_, [handler = overflowHandler_] { handler(); });
        }
    }
    writeNext();
    settleOutbox();
}

void TLSConnection::settleOutbox() {
    auto advice = outbox_.settle(Outbox::Clock::now());
    if (advice.logLine) vqLog(*advice.logLine);
    if (advice.requestKeyframe && keyframeNeeded_) keyframeNeeded_();
}

void TLSConnection::writeNext() {
    if (writing_ || !established_ || closed_) return;
    inFlight_ = outbox_.take(closing_);
    if (inFlight_.empty()) return;
    writing_ = true;
    std::vector<asio::const_buffer> buffers;
    for (const auto& item : inFlight_) buffers.push_back(asio::buffer(item.frame));
    asio::async_write(stream_, buffers,
                      asio::bind_executor(executor_, [self = shared_from_this()](
                                                         const std::error_code& ec, size_t) {
                          self->writing_ = false;
                          std::vector<Outbox::Item> done;
                          done.swap(self->inFlight_);
                          std::optional<std::string> error;
                          if (ec) error = ec.message();
                          for (auto& item : done) {
                              if (item.completion) item.completion(error);
                          }
                          if (ec) {
                              // The stream is unusable: nothing queued behind these frames can go
                              // out.
                              for (auto& item : self->outbox_.takeAll()) {
                                  if (item.completion) item.completion(error);
                              }
                          }
                          if (self->closed_) return;
                          if (self->closing_) {
                              self->continueClosing();
                              return;
                          }
                          self->writeNext();
                          self->settleOutbox();
                      }));
}

void TLSConnection::cancel() {
    if (state_ == State::cancelled || closing_ || closed_) return;
    if (state_ == State::failed || (!established_ && outbox_.empty())) {
        // Nothing to deliver, or no TLS session to deliver it on.
        closeNow();
        return;
    }
    closing_ = true;
    guard_.expires_after(closeGuard_);
    guard_.async_wait(
        asio::bind_executor(executor_, [self = shared_from_this()](const std::error_code& ec) {
            if (!ec) self->closeNow();
        }));
    continueClosing();
    // The owner is done with the connection now; the flush goes on by itself.
    asio::post(executor_, [self = shared_from_this()] {
        if (self->state_ != State::cancelled) self->setState(State::cancelled, "cancelled");
    });
}

void TLSConnection::continueClosing() {
    if (closed_ || !established_) return;  // the handshake's end comes back here
    if (writing_ || !outbox_.empty()) {
        writeNext();
        return;  // the write completion comes back here
    }
    if (reading_) {
        std::error_code ignored;
        stream_.lowest_layer().cancel(ignored);
        return;  // the read completion comes back here
    }
    if (shutdownStarted_) return;
    shutdownStarted_ = true;
    // Any outcome ends the connection: a clean close_notify exchange, a peer
    // that just hangs up ("stream truncated"), one that sends more data
    // ("application data after close notify"), or a real error.
    stream_.async_shutdown(asio::bind_executor(
        executor_, [self = shared_from_this()](const std::error_code&) { self->linger(); }));
}

void TLSConnection::linger() {
    if (closed_) return;
    // Closing a socket with unread bytes sends a reset, and a reset makes the
    // peer's system throw away what it had not read yet: the BYE among it. So
    // our side ends with a FIN and the peer's bytes are read and discarded
    // until it closes too, or the guard timer runs out.
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    discardBuf_.resize(65536);
    stream_.next_layer().async_read_some(
        asio::buffer(discardBuf_),
        asio::bind_executor(executor_,
                            [self = shared_from_this()](const std::error_code& ec, size_t) {
                                if (ec)
                                    self->closeNow();
                                else
                                    self->linger();
                            }));
}

void TLSConnection::closeNow() {
    if (closed_) return;
    closed_ = true;
    if (openCount_) --*openCount_;
    guard_.cancel();
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
    pendingReceive_ = nullptr;
    keyframeNeeded_ = nullptr;
    overflowHandler_ = nullptr;
    if (auto line = outbox_.closeEpisode(Outbox::Clock::now())) vqLog(*line);
    // A write in flight completes through its own handler; the rest never go out.
    for (auto& item : outbox_.takeAll()) {
        if (item.completion) item.completion(kCancelledError);
    }
    if (state_ != State::cancelled) setState(State::cancelled, "cancelled");
}
