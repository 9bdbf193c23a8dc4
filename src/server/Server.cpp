/*
 * Runs the listener from certificate set-up to teardown. start opens the socket through prepare;
 * acceptNext then re-arms itself after each connection, and accept enters the newcomer in both
 * pending_ and live_. Sessions run on the io_ threads and report through callbacks that hop to the
 * server queue, where promote makes one current and forget drops it. live_ keeps a session owned
 * until forget, so pending_ and current_ can let go earlier. shutdown takes all this down in a
 * fixed order.
 */
#include "server/Server.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>

#include "base/Log.h"
#include "dispatch/Timer.h"
#include "keys/TLSCertManager.h"
#include "server/TLSConnection.h"

using VQP::ByeReason;

std::string serviceName() {
    // Zero-filled and passed one byte short, so a name that fills the buffer still ends in a
    // terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
    return name;
}

std::shared_ptr<VQPServer> VQPServer::create(ServerSettings settings) {
    return std::shared_ptr<VQPServer>(new VQPServer(std::move(settings)));
}

VQPServer::VQPServer(ServerSettings settings)
    : port_(settings.port),
      media_(settings.media),
      tuning_(std::move(settings.tuning)),
      psk_(std::move(settings.psk)),
      queue_(SerialQueue::withOwnThread("vq2.server")) {}

VQPServer::~VQPServer() {
    shutdown(std::chrono::milliseconds(0));
}

void VQPServer::setAdvertiser(std::shared_ptr<ServiceAdvertiser> advertiser) {
    advertiser_ = std::move(advertiser);
}

void VQPServer::setSessionHooks(SessionHooks hooks) {
    hooks_ = std::move(hooks);
}

namespace {

constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

}  // namespace

Expected<void> VQPServer::prepare() {
    // The acceptor doubles as the mark of a finished prepare. openAcceptor clears it on failure,
    // so a later call tries again.
    if (acceptor_) return {};
    auto identity = TLSCertManager::ensureIdentity();
    if (!identity) {
        // Which step failed, then what it means for the start.
        vqLog(identity.error());
        return Failure{"TLS cert init failed"};
    }

    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = tls_->native_handle();
    // Starts out as a failure, so a refused protocol version or cipher list returns this message
    // without reaching applyTo.
    Expected<void> applied = Failure{"TLS identity invalid (cert/key mismatch?)"};
    // TLS 1.2 with forward secrecy and AEAD only: no static RSA key exchange, no
    // CBC suites (TLS 1.3's suites are all of that kind already).
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1)
        applied = identity->applyTo(ctx);
    if (!applied) {
        tls_.reset();
        return applied;
    }

    io_ = std::make_unique<asio::io_context>();
    return openAcceptor();
}

Expected<void> VQPServer::start() {
    if (auto prepared = prepare(); !prepared) return prepared;
    if (auto fingerprint = TLSCertManager::certFingerprintHex()) {
        vqLog("TLS cert fingerprint sha256=" + *fingerprint);
    }
    vqLog("listener state=ready");

    advertisedName_ = serviceName();
    // Comes after prepare, when a configured port 0 has already been replaced by the bound one.
    if (advertiser_) advertiser_->advertise(advertisedName_, kServiceType, port_.load());

    // Without this guard run() would return as soon as no handler is outstanding, and the threads
    // would end before the first connection.
    ioWork_.emplace(io_->get_executor());
    for (size_t i = 0; i < std::max<size_t>(1, tuning_.ioThreads); ++i) {
        ioThreads_.emplace_back([io = io_.get()] { io->run(); });
    }
    queue_->post([self = shared_from_this()] { self->acceptNext(); });
    vqLog("server listening on :" + std::to_string(port_.load()) +
          ", bonjour name=" + advertisedName_);
    return {};
}

Expected<void> VQPServer::openAcceptor() {
    using asio::ip::tcp;
    // Dropping the half-opened acceptor keeps prepare from taking it for a finished one.
    auto fail = [this](const std::error_code& ec) {
        acceptor_.reset();
        return Failure{ec.message()};
    };
    std::error_code ec;
    tcp::endpoint endpoint;
    if (tuning_.bindAddress.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), port_.load());
    } else {
        auto address = asio::ip::make_address(tuning_.bindAddress, ec);
        if (ec) return fail(ec);
        endpoint = tcp::endpoint(address, port_.load());
    }
    acceptor_ = std::make_unique<tcp::acceptor>(queue_->executor());
    acceptor_->open(endpoint.protocol(), ec);
    if (ec && tuning_.bindAddress.empty()) {
        // No IPv6 on this host: IPv4 on every interface instead.
        endpoint = tcp::endpoint(tcp::v4(), port_.load());
        ec.clear();
        acceptor_->open(endpoint.protocol(), ec);
    }
    if (ec) return fail(ec);
    // Tests the protocol finally used: after the IPv4 fallback the option does not apply. It has
    // to be set before bind.
    if (endpoint.protocol() == tcp::v6() && tuning_.bindAddress.empty()) {
        acceptor_->set_option(asio::ip::v6_only(false), ec);  // best effort: dual stack
        ec.clear();
    }
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    // With port 0 the system picks the port at bind. Storing it here gives the advertiser, status
    // and each session the real number.
    if (port_.load() == 0) port_ = acceptor_->local_endpoint(ec).port();
    return {};
}

// Server queue.
void VQPServer::acceptNext() {
    if (stopped_ || !acceptor_) return;
    // The socket lives on io_ while the accept handler is bound to the server queue, so server
    // fields are touched there and session traffic runs on the io threads.
    auto socket = std::make_shared<asio::ip::tcp::socket>(*io_);
    std::weak_ptr<VQPServer> weak = weak_from_this();
    acceptor_->async_accept(
        *socket, asio::bind_executor(queue_->executor(), [weak, socket](const std::error_code& ec) {
            auto self = weak.lock();
            // The weak reference lets a waiting accept outlive the server without keeping it
            // alive. Closing the acceptor in shutdown completes the accept with operation_aborted,
            // which ends the chain here.
            if (!self || self->stopped_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                // Transient (out of descriptors, aborted handshake): try again shortly.
                vqLog("listener accept err " + ec.message());
                // The pause keeps a lasting error from turning into a busy loop of failing
                // accepts.
                Timer::oneShot(*self->queue_, std::chrono::milliseconds(100), [weak] {
                    if (auto s = weak.lock()) s->acceptNext();
                });
                return;
            }
            self->accept(std::move(*socket));
            self->acceptNext();
        }));
}

// Server queue.
void VQPServer::accept(asio::ip::tcp::socket socket) {
    const std::string peer = TLSConnection::addressOf(socket);
    // admit only decides and evicts; the newcomer takes its slot at add below. Both run within one
    // server queue task, so no other admission comes between them.
    auto admission = pending_.admit(peer);
    if (!admission.line.empty()) vqLog(admission.line);
    // The evicted session has left the pool but stays in live_ until its onClose leads to forget.
    if (admission.evicted) admission.evicted->terminate(ByeReason::authFail);
    if (!admission.admitted) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto sessionQueue = std::make_shared<SerialQueue>(*io_, "vq2.session");
    // Counted until its socket closes: shutdown waits for the BYEs to leave.
    auto conn = std::make_shared<TLSConnection>(*sessionQueue, std::move(socket), *tls_,
                                                tuning_.closeGuard, openConnections_);
    // The callbacks are needed to construct the session, yet onClose must name that session. This
    // shared cell is empty at first and filled once the session exists.
    auto identity = std::make_shared<ClientSession*>(nullptr);
    auto session = std::make_shared<ClientSession>(sessionQueue, conn, callbacksFor(identity),
                                                   port_.load(), media_, hooks_, tuning_.session);
    *identity = session.get();
    pending_.add(session, peer);
    live_[session.get()] = session;

    std::weak_ptr<VQPServer> weakServer = weak_from_this();
    std::weak_ptr<ClientSession> weakSession = session;
    Timer::oneShot(*queue_, tuning_.authTimeout, [weakServer, weakSession] {
        auto self = weakServer.lock();
        auto s = weakSession.lock();
        // A promoted or closed session has left the pool, so its timer does nothing. Locking the
        // weak pointer first means the address still belongs to this session and not to a newer
        // one at the same place.
        if (!self || !s || !self->pending_.contains(s.get())) return;
        vqLog("auth timeout — terminating pending session");
        s->terminate(ByeReason::authFail);
        // Frees the slot at once instead of waiting for the connection to close.
        self->pending_.erase(s.get());
    });
    session->start();
}

// These callbacks hold the server weakly, so a session does not prolong its life. Requests that
// need an answer wait with sync, while notifications are posted and return at once.
SessionCallbacks VQPServer::callbacksFor(std::shared_ptr<ClientSession*> identity) {
    std::weak_ptr<VQPServer> weak = weak_from_this();
    SessionCallbacks callbacks;
    callbacks.pskProvider = [weak]() -> VQP::Bytes {
        auto self = weak.lock();
        if (!self) return {};
        return self->queue_->sync([&] { return self->psk_; });
    };
    callbacks.onClose = [weak, identity] {
        if (auto self = weak.lock()) {
            // The id travels as a bare pointer because forget uses it only for comparison and
            // lookup, never to reach the session.
            self->queue_->post([self, id = *identity] { self->forget(id); });
        }
    };
    callbacks.onAuthed = [weak](const std::shared_ptr<ClientSession>& session) {
        if (auto self = weak.lock()) {
            self->queue_->post([self, id = session.get()] { self->promote(id); });
        }
    };
    callbacks.onPairRequest = [weak](const std::string& pin) -> PairResult {
        auto self = weak.lock();
        if (!self) return {false, std::nullopt, VQP::PairFailReason::noActivePIN};
        return self->queue_->sync([&] { return self->handlePairRequest(pin); });
    };
    return callbacks;
}

// Server queue.
void VQPServer::promote(ClientSession* id) {
    // The session may have closed between the post and this task. The lookup settles that and
    // supplies the owning pointer for current_.
    auto it = live_.find(id);
    if (it == live_.end()) return;  // already closed
    pending_.erase(id);
    const bool replaced = current_ && current_.get() != id;
    if (replaced) {
        vqLog("evicting previous session (new client authed)");
        current_->terminate(ByeReason::normal);
    }
    // Once current_ names the new session, the old one's later forget no longer matches it, so no
    // false end is announced.
    current_ = it->second;
    if (presence_) presence_({true, current_->peerAddress()});
}

// Server queue.
void VQPServer::forget(ClientSession* id) {
    pending_.erase(id);
    if (current_.get() == id) {
        // The address is read before current_ lets go of the session.
        if (presence_) presence_({false, current_->peerAddress()});
        current_.reset();
    }
    live_.erase(id);
}

void VQPServer::updatePSK(VQP::Bytes newKey) {
    if (shutDown_) return;
    queue_->post([self = shared_from_this(), key = std::move(newKey)]() mutable {
        // The key changes before any session is ended, so a later pskProvider call gets the new
        // one.
        self->psk_ = std::move(key);
        for (auto& session : self->pending_.takeAll()) session->terminate(ByeReason::authFail);
        if (self->current_) {
            self->current_->terminate(ByeReason::normal);
            if (self->presence_) self->presence_({false, self->current_->peerAddress()});
            // Clearing current_ here keeps the session's later forget from announcing its end a
            // second time.
            self->current_.reset();
        }
        vqLog("server PSK updated; active sessions terminated");
    });
}

void VQPServer::setPresenceListener(std::function<void(const PresenceChange&)> listener) {
    presence_ = std::move(listener);
}

void VQPServer::endCurrentSession() {
    if (shutDown_) return;
    queue_->post([self = shared_from_this()] {
        if (!self->current_) return;
        vqLog("session ended from the desktop");
        // current_ stays set; forget clears it and tells the presence listener once the session
        // has closed.
        self->current_->terminate(ByeReason::normal);
    });
}

ServerStatus VQPServer::status() {
    // After shutdown the queue may be gone, so only the port is still reported.
    if (shutDown_) return {port_.load(), false, 0, false};
    return queue_->sync([this] {
        return ServerStatus{port_.load(), current_ != nullptr, pending_.size(), pairing_.isOpen()};
    });
}

void VQPServer::shutdown(std::chrono::milliseconds flush) {
    // The exchange lets one call through, so the destructor does nothing after an explicit
    // shutdown.
    if (shutDown_.exchange(true)) return;
    if (!queue_) return;
    // Captures plain this: the destructor also comes this way, when shared_from_this would throw.
    queue_->sync([this] {
        stopped_ = true;
        if (acceptor_) {
            std::error_code ignored;
            acceptor_->close(ignored);
        }
        // Closing sessions post their forget to this same queue, so live_ is not changed during
        // the loop.
        for (auto& [id, session] : live_) session->terminate(ByeReason::normal);
    });
    const auto deadline = std::chrono::steady_clock::now() + flush;
    while (std::chrono::steady_clock::now() < deadline) {
        // Both conditions matter: an empty live_ means the sessions have reported back, a zero
        // count that their sockets have closed. A flush of 0 skips the loop.
        if (queue_->sync([this] { return live_.empty(); }) && *openConnections_ == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stop the sessions' threads first: one may be waiting for the server queue.
    ioWork_.reset();
    // stop() makes run() return even with handlers still queued, so the joins below do not wait
    // for open connections.
    if (io_) io_->stop();
    for (auto& t : ioThreads_) {
        // A callback on an io thread may hold the last reference and so run the destructor there.
        // A thread cannot join itself, hence the detach.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
    ioThreads_.clear();
    // The acceptor belongs to the server queue's context: release it there.
    queue_->sync([this] { acceptor_.reset(); });
    queue_.reset();  // joins the server thread
    // With the io threads and the server thread finished, these fields can be cleared without the
    // queue.
    pending_.takeAll();
    current_.reset();
    live_.clear();
    // Sessions and their sockets use io_ and tls_, so both go after the containers that own the
    // sessions.
    io_.reset();
    tls_.reset();
}
