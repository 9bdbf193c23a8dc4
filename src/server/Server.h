#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"
#include "dispatch/SerialQueue.h"
#include "server/ClientSession.h"
#include "server/Pairing.h"
#include "server/PendingPool.h"
#include "server/ServiceAdvertiser.h"
#include "server/SessionHooks.h"

// Time limits and listening details; the defaults are the production values,
// tests pass short ones.
struct ServerTuning {
    std::chrono::milliseconds authTimeout{8000};
    std::chrono::milliseconds pairingWindow{60000};
    std::chrono::milliseconds closeGuard{2000};  // graceful TLS close
    SessionTiming session;
    // Empty: every interface, IPv6 and IPv4. Tests use "127.0.0.1".
    std::string bindAddress;
    size_t ioThreads = 2;
};

// Everything a server is made with.
struct ServerSettings {
    uint16_t port = 5901;  // 0: an ephemeral port (tests)
    VQP::Bytes psk;
    MediaSettings media;
    ServerTuning tuning;
};

struct ServerStatus {
    uint16_t port = 0;
    bool authenticated = false;
    size_t pending = 0;
    bool pairingOpen = false;
};

// The one server object: TLS listener, pending pool of unauthenticated
// sessions with an authentication deadline, the one current session, the PSK
// and the PIN pairing window. Its fields live on the server queue
// ("vq2.server", a thread of its own); sessions reach it only through the
// callbacks it gives them. The server queue never waits for a session queue
// or the main thread.
class VQPServer : public std::enable_shared_from_this<VQPServer> {
public:
    static constexpr size_t kMaxPending = PendingPool<ClientSession>::kSlots;
    static constexpr const char* kServiceType = "_velqor._tcp";

    static std::shared_ptr<VQPServer> create(ServerSettings settings);
    // Calls shutdown() with no flush time.
    ~VQPServer();

    VQPServer(const VQPServer&) = delete;
    VQPServer& operator=(const VQPServer&) = delete;

    // Before start(): the DNS-SD adapter (none: not advertised) and what every
    // session gets plugged in.
    void setAdvertiser(std::shared_ptr<ServiceAdvertiser> advertiser);
    void setSessionHooks(SessionHooks hooks);
    // Told on the server queue when a session is authenticated and when the
    // authenticated session ends; a session that takes over from another is
    // one change (the other's end is not told). It must return at once.
    struct PresenceChange {
        bool active = false;
        std::string peer;  // the peer's address; empty when unknown
    };
    void setPresenceListener(std::function<void(const PresenceChange&)> listener);

    // TLS identity and the bound listening socket, no connection accepted yet:
    // lets start-up learn that the server cannot run before it sets up anything
    // else. start() calls it when start-up has not. On the main thread. A
    // failure is what start-up logs after "server start failed: ".
    Expected<void> prepare();
    // TLS identity, listener, advertisement. Once, on the main thread.
    Expected<void> start();

    // The listening port: the configured one, or the bound one when 0 was asked.
    uint16_t port() const { return port_.load(); }
    const std::string& advertisedName() const { return advertisedName_; }

    // Adopts the new key and ends every session (pending: BYE authFail,
    // current: BYE normal). Returns at once.
    void updatePSK(VQP::Bytes newKey);

    // Opens (or reopens) the PIN window and returns the new PIN; waits for the
    // server queue. Nothing when no PIN could be drawn.
    std::optional<std::string> startPairingMode();
    // Closes the window. Returns at once.
    void stopPairingMode();
    // Decides one PIN request. Server queue only.
    PairResult handlePairRequest(const std::string& pin);

    // Waits for the server queue.
    ServerStatus status();
    // Ends the authenticated session with BYE normal, if there is one.
    // Returns at once.
    void endCurrentSession();

    // Ends every session with BYE normal, waits up to `flush` for them to
    // close (so the BYEs reach the peers and clean-up runs), then stops the
    // listener and every thread. Call from the owning thread; idempotent.
    void shutdown(std::chrono::milliseconds flush = std::chrono::milliseconds(2500));

private:
    explicit VQPServer(ServerSettings settings);

    Expected<void> openAcceptor();
    void acceptNext();
    void accept(asio::ip::tcp::socket socket);
    SessionCallbacks callbacksFor(std::shared_ptr<ClientSession*> identity);
    void promote(ClientSession* id);
    void forget(ClientSession* id);

    std::atomic<uint16_t> port_;
    MediaSettings media_;
    ServerTuning tuning_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    SessionHooks hooks_;
    std::string advertisedName_;

    // Server queue only.
    VQP::Bytes psk_;
    std::function<void(const PresenceChange&)> presence_;  // set before start
    std::shared_ptr<ClientSession> current_;
    PendingPool<ClientSession> pending_;
    // Every session until its clean-up reports back, so an evicted or
    // timed-out session lives until its connection has closed.
    std::map<ClientSession*, std::shared_ptr<ClientSession>> live_;
    PairingState pairing_;
    bool stopped_ = false;

    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<asio::io_context> io_;  // sessions' strands and sockets
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork_;
    std::vector<std::thread> ioThreads_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;  // on the server queue
    // Sockets not yet closed, sessions gone or not: shutdown waits for them
    // so the last BYEs leave.
    std::shared_ptr<std::atomic<int>> openConnections_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> shutDown_{false};
};

// The name the service is advertised under: the host name, or "Mac" without one.
std::string serviceName();
