/*
 * Runs one client connection from its first bytes to its close. Received chunks collect in rxBuf_,
 * drainFrames cuts them into frames, and handle answers the basic types itself and passes the rest
 * to the handler table. Outgoing frames take their numbers from sendSeq_. Endings go through
 * terminate, which posts performTerminate; that cancels the connection, and the cancelled state
 * then triggers cleanup. The members have no lock because the work stays on the session queue, and
 * callbacks kept by the connection or the timer hold weak pointers, so they do not keep the
 * session alive.
 */
#include "server/ClientSession.h"

#include "base/Log.h"

using VQP::ByeReason;
using VQP::MsgType;

uint32_t ClientSession::payloadLimit(MsgType type, bool authed) {
    const VQP::MessageInfo* m = VQP::messageInfo(type);
    // Reads as (authed && m) ? limit : default, so a type missing from the catalogue also gets the
    // default.
    return authed && m ? m->payloadLimit : VQP::kDefaultPayloadLimit;
}

ClientSession::ClientSession(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Connection> conn,
                             SessionCallbacks callbacks, uint16_t listenPort, MediaSettings media,
                             SessionHooks hooks, SessionTiming timing)
    : queue_(std::move(queue)),
      conn_(std::move(conn)),
      callbacks_(std::move(callbacks)),
      listenPort_(listenPort),
      media_(media),
      hooks_(std::move(hooks)),
      timing_(timing),
      lastActivityAt_(std::chrono::steady_clock::now()) {}

ClientSession::~ClientSession() = default;

void ClientSession::start() {
    // The posted job holds a strong pointer, so the session survives until it has run. The
    // connection's callbacks get a weak one, since the session owns the connection and strong
    // pointers would form a cycle.
    queue_->post([self = shared_from_this()] {
        std::weak_ptr<ClientSession> weak = self;
        self->conn_->start([weak](Connection::State state, const std::string& description) {
            if (auto s = weak.lock()) s->onState(state, description);
        });
        self->conn_->setOnKeyframeNeeded([weak] {
            auto s = weak.lock();
            if (s && s->hooks_.requestKeyframe) s->hooks_.requestKeyframe(*s);
        });
        // The budget and the overflow handler are in place before the first receive, so they
        // already cover the first answer.
        self->conn_->setControlBudget(kPendingControlBudget);
        self->conn_->setOnOverflow([weak] {
            if (auto s = weak.lock()) s->terminate(ByeReason::protocolErr);
        });
        self->receiveNext();
    });
}

void ClientSession::onState(Connection::State state, const std::string& description) {
    vqLog("conn state=" + description);
    // A failed connection is not cleaned up here: performTerminate cancels it without a BYE, and
    // the cancelled state that follows leads to cleanup.
    if (state == Connection::State::failed) terminate(ByeReason::protocolErr);
    if (state == Connection::State::cancelled) cleanup();
}

// Keeps one receive outstanding: the next is requested only after the current chunk has been
// processed. An error or the end of the stream stops the loop.
void ClientSession::receiveNext() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    conn_->receive(kMaxReceive,
                   [weak](VQP::Bytes data, bool complete, std::optional<std::string> error) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (error) {
                           vqLog("recv err " + *error);
                           self->terminate(ByeReason::protocolErr);
                           return;
                       }
                       // After a framing error the loop keeps reading but discards the data,
                       // because frame boundaries can no longer be found.
                       if (!data.empty() && !self->framingBroken_) {
                           self->rxBuf_.insert(self->rxBuf_.end(), data.begin(), data.end());
                           self->drainFrames();
                       }
                       // The last chunk can arrive together with the end of the stream, so its
                       // frames are drained before this test.
                       if (complete)
                           self->terminate(ByeReason::normal);
                       else
                           self->receiveNext();
                   });
}

// Handles as many complete frames as the buffer holds and keeps the rest. With 50 bytes buffered
// and a first payload of 20, that frame takes 36, rxStart_ becomes 36, and the 14 left are too few
// for a header, so they wait for the next chunk.
void ClientSession::drainFrames() {
    while (!framingBroken_) {
        const size_t available = rxBuf_.size() - rxStart_;
        if (available < VQP::kHeaderSize) break;
        VQP::ByteView view(rxBuf_.data() + rxStart_, available);
        auto parsed = VQP::parseHeader(view);
        if (auto* error = std::get_if<VQP::DecodeError>(&parsed)) {
            vqLog("parse err " + error->description());
            // Set at once, because terminate only posts and more data may arrive before it runs.
            framingBroken_ = true;
            terminate(ByeReason::protocolErr);
            break;
        }
        const VQP::Header header = std::get<VQP::Header>(parsed);
        // Looked up afresh for each frame, as handling an earlier one in the same pass may have
        // changed authed_.
        const uint32_t limit = payloadLimit(header.type, authed_);
        // Tested before waiting for the payload, so an announced length over the limit never makes
        // the buffer grow towards it.
        if (header.length > limit) {
            vqLog("oversized payload type=" + std::string(VQP::name(header.type)) + " " +
                  std::to_string(header.length) + "B > " + std::to_string(limit) + " — closing");
            framingBroken_ = true;
            terminate(ByeReason::protocolErr);
            break;
        }
        // The payload is still incomplete. rxStart_ stays at the header, which is parsed again
        // when more bytes arrive.
        if (available < VQP::kHeaderSize + header.length) break;
        auto first = rxBuf_.begin() + static_cast<std::ptrdiff_t>(rxStart_ + VQP::kHeaderSize);
        VQP::Bytes payload(first, first + header.length);
        rxStart_ += VQP::kHeaderSize + header.length;
        handle(header, std::move(payload));
    }
    // Drop consumed bytes once per pass rather than once per frame.
    if (framingBroken_) {
        rxBuf_.clear();
        rxStart_ = 0;
    } else if (rxStart_ > 0) {
        rxBuf_.erase(rxBuf_.begin(), rxBuf_.begin() + static_cast<std::ptrdiff_t>(rxStart_));
        rxStart_ = 0;
    }
}

void ClientSession::handle(const VQP::Header& header, VQP::Bytes payload) {
    // A complete frame counts as activity even if its type is refused just below.
    lastActivityAt_ = std::chrono::steady_clock::now();
    // The one gate for type and login state; the cases and handlers after it rely on it.
    if (!VQP::takenFromClient(header.type, authed_)) {
        unexpected(header.type);
        return;
    }
    switch (header.type) {
        case MsgType::hello:
            handleHello(payload);
            return;
        case MsgType::auth:
            handleAuth(payload);
            return;
        case MsgType::pairReq:
            handlePairReq(payload);
            return;
        case MsgType::ping:
            send(MsgType::pong, payload);
            return;
        case MsgType::bye:
            terminate(ByeReason::normal);
            return;
        default:
            break;
    }
    // What is left are the authenticated types the handler table serves.
    const HandlerTable::Handler* handler =
        hooks_.handlers ? hooks_.handlers->find(header.type) : nullptr;
    if (handler) {
        (*handler)(*this, std::move(payload));
        return;
    }
    // A message this build does not handle yet is not the client's fault.
    const auto raw = static_cast<uint8_t>(header.type);
    // Logged once per type and session, so repeats do not fill the log. The 256 bits cover every
    // value of the raw byte.
    if (!unhandledLogged_.test(raw)) {
        unhandledLogged_.set(raw);
        vqLog("no handler for type " + std::string(VQP::name(header.type)) + " — ignored");
    }
}

void ClientSession::unexpected(MsgType type) {
    vqLog("unexpected type " + std::string(VQP::name(type)) +
          " authed=" + (authed_ ? "true" : "false"));
    terminate(ByeReason::protocolErr);
}

void ClientSession::send(MsgType type, VQP::ByteView payload, uint16_t flags) {
    sendThenComplete(type, payload, flags, nullptr);
}

void ClientSession::sendFrame(MsgType type, VQP::Bytes frame, uint16_t flags) {
    // Upholds writeHeader's precondition: a buffer that is too short becomes a bare header with
    // length 0.
    if (frame.size() < VQP::kHeaderSize) frame.resize(VQP::kHeaderSize);
    // Incremented before use, so a session's first frame carries 1.
    ++sendSeq_;
    VQP::writeHeader(frame, type, sendSeq_, flags);
    conn_->send(std::move(frame), [](std::optional<std::string> error) {
        if (error) vqLog("send err " + *error);
    });
}

void ClientSession::sendThenComplete(MsgType type, VQP::ByteView payload, uint16_t flags,
                                     std::function<void()> then) {
    // The connection may renumber what it reorders or drops; without either,
    // the frame keeps this number.
    ++sendSeq_;  // wraps to 0 after 4294967295
    std::weak_ptr<ClientSession> weak = weak_from_this();
    conn_->send(VQP::encodeFrame(type, sendSeq_, payload, flags),
                [weak, then = std::move(then)](std::optional<std::string> error) {
                    if (error) vqLog("send err " + *error);
                    if (!then) return;
                    // Posted rather than called here, so it runs as a queue job of its own; it is
                    // dropped if the session is already gone.
                    if (auto self = weak.lock()) self->queue_->post(then);
                });
}

// Posting lets the running callback finish first, including frames left in the current drain pass,
// and the strong pointer keeps the session alive until the job runs.
void ClientSession::terminate(ByeReason reason) {
    queue_->post([self = shared_from_this(), reason] { self->performTerminate(reason); });
}

void ClientSession::performTerminate(ByeReason reason) {
    // Read when the job runs, not when terminate was called, since the state may have changed in
    // between. Only a preparing or ready connection gets a BYE; a failed one is just cancelled,
    // and a cancelled one is left alone.
    const Connection::State state = conn_->state();
    if (state == Connection::State::preparing || state == Connection::State::ready) {
        ++sendSeq_;
        const uint8_t code = static_cast<uint8_t>(reason);
        conn_->send(VQP::encodeFrame(MsgType::bye, sendSeq_, VQP::ByteView(&code, 1)),
                    [](std::optional<std::string> error) {
                        if (error) vqLog("send err " + *error);
                    });
        // Graceful: the BYE handed over above still reaches the peer.
        conn_->cancel();
    } else if (state != Connection::State::cancelled) {
        conn_->cancel();
    }
}

void ClientSession::startIdleTimer() {
    // A second call replaces the running timer, so two never check side by side.
    if (idleTimer_) idleTimer_->cancel();
    std::weak_ptr<ClientSession> weak = weak_from_this();
    idleTimer_ = Timer::repeating(*queue_, timing_.idleCheckInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Silence is noticed only at a check. With the defaults, activity last seen at 1 s passes
        // the check at 30 s (29 s idle) and ends the session at 40 s (39 s idle).
        if (std::chrono::steady_clock::now() - self->lastActivityAt_ > self->timing_.idleTimeout) {
            vqLog("idle timeout — terminating session");
            // One time-out is enough; the session is on its way out.
            if (self->idleTimer_) self->idleTimer_->cancel();
            self->terminate(ByeReason::normal);
        }
    });
}

void ClientSession::cleanup() {
    if (cleanedUp_) return;
    // Set before the steps run, so a step that leads back here returns at once.
    cleanedUp_ = true;
    if (idleTimer_) {
        idleTimer_->cancel();
        idleTimer_.reset();
    }
    // The steps run in list order with the session still intact, and onClose comes last, so the
    // server hears of the close after they are done.
    for (const auto& step : hooks_.cleanupSteps) {
        if (step) step(*this);
    }
    if (callbacks_.onClose) callbacks_.onClose();
}
