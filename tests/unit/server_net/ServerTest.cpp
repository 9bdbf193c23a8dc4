// Listener, registry, handshake and session life over real TLS on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>

#include "keys/TLSCertManager.h"
#include "unit/server_net/ServerFixture.h"

using VQP::MsgType;

namespace {

// Registered while the program loads, so the environment is set up before the first test runs.
// googletest takes ownership of the object and deletes it.
[[maybe_unused]] auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TempHome("vq-server-net"));

class ServerTest : public ServerFixture {};

TEST_F(ServerTest, StartLogsFingerprintAndListeningLine) {
    startServer();
    auto fingerprint = TLSCertManager::certFingerprintHex();
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(countLogged("TLS cert fingerprint sha256=" + *fingerprint), 1);
    EXPECT_EQ(countLogged("server listening on :" + std::to_string(port) +
                          ", bonjour name=" + serviceName()),
              1);
    EXPECT_EQ(countLogged("listener state=ready"), 1);
}

// What start-up logs after "server start failed: " is the system's reason.
TEST_F(ServerTest, AListenerThatCannotBeOpenedFailsWithTheReason) {
    // This server holds the port that the first case then tries to open again.
    startServer();
    struct Case {
        const char* what;
        std::string bindAddress;
        uint16_t port;
        std::string reason;
    };
    // The second case asks for port 0, which cannot be taken, so the address is the only possible
    // cause.
    const Case cases[] = {
        {"the port is taken", "127.0.0.1", port, "Address already in use"},
        {"no such address", "not-an-address", 0, "Invalid argument"},
    };
    for (const Case& c : cases) {
        ServerSettings settings;
        settings.port = c.port;
        settings.psk = psk;
        settings.tuning.bindAddress = c.bindAddress;
        auto second = VQPServer::create(std::move(settings));
        // Creating the server succeeds; opening the listener is what fails. start() after a failed
        // prepare() tries again and reports the same reason.
        EXPECT_EQ(second->prepare().error(), c.reason) << c.what;
        EXPECT_EQ(second->start().error(), c.reason) << c.what;
    }
}

TEST_F(ServerTest, AuthThenPingPongWithNextSequenceNumbers) {
    startServer();
    auto c = client();
    ASSERT_TRUE(c);
    auto outcome = c->authenticate(psk);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.message;
    // The fixture sets neither size nor rate, so these are the server's defaults.
    EXPECT_EQ(outcome.welcome.width, 1920u);
    EXPECT_EQ(outcome.welcome.height, 1080u);
    EXPECT_EQ(outcome.welcome.fps, 30u);
    // WELCOME was 1, AUTH_OK 2.
    for (uint32_t seq : {3u, 4u}) {
        // The sequence number is part of the payload, so the echo in each PONG can be matched to
        // its own PING.
        VQP::Bytes payload = {1, 2, static_cast<uint8_t>(seq)};
        ASSERT_TRUE(c->send(MsgType::ping, payload));
        auto pong = c->next();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->header.type, MsgType::pong);
        // The server numbers its frames with a counter of its own for this connection; the
        // client's numbers play no part.
        EXPECT_EQ(pong->header.seq, seq);
        EXPECT_EQ(pong->payload, payload);
    }
    EXPECT_TRUE(eventually([&] { return server->status().authenticated; }));
    EXPECT_EQ(countLogged("auth OK, starting capture+encode"), 1);
}

TEST_F(ServerTest, WrongAuthGetsOneByeTwoThenTheEnd) {
    startServer();
    auto c = client();
    ASSERT_TRUE(c);
    // The key has the right length, so the exchange runs to the end and fails only on the proof.
    auto outcome = c->authenticate(VQP::Bytes(32, 0x01));
    EXPECT_EQ(outcome.exitCode, VQClient::kExitRefused) << outcome.message;
    EXPECT_NE(outcome.message.find("authFail"), std::string::npos) << outcome.message;
    // authenticate() has already read the BYE. Nothing but an orderly end may follow, so a second
    // BYE would fail here.
    EXPECT_FALSE(c->next(1000ms));
    EXPECT_EQ(c->lastStatus, VQClient::Connection::Status::closed);
    // The attempt leaves one line that names the peer.
    EXPECT_EQ(countLogged("auth FAIL (wrong proof) from 127.0.0.1"), 1) << log.text();
}

TEST_F(ServerTest, ClientByeIsAnsweredWithNormal) {
    startServer();
    auto c = authedClient(psk);
    ASSERT_TRUE(c);
    // The client says goodbye first and still gets a BYE back before the stream ends.
    ASSERT_TRUE(c->send(MsgType::bye, {1}));
    EXPECT_EQ(c->byeThenEnd(), 1);
    EXPECT_TRUE(eventually([&] { return !server->status().authenticated; }));
}

TEST_F(ServerTest, SecondClientEvictsTheFirst) {
    startServer();
    auto a = authedClient(psk);
    ASSERT_TRUE(a);
    // A must be the current session before B authenticates, or there would be nothing to evict.
    EXPECT_TRUE(eventually([&] { return server->status().authenticated; }));
    auto b = authedClient(psk);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->byeThenEnd(), 1);
    EXPECT_TRUE(eventually(
        [&] { return countLogged("evicting previous session (new client authed)") == 1; }));
    // A's close must not clear B as the current session.
    std::this_thread::sleep_for(100ms);
    // A plain check after a pause, not eventually(): the value is true already, and the point is
    // that A's late close does not make it false.
    EXPECT_TRUE(server->status().authenticated);
    ASSERT_TRUE(b->send(MsgType::ping, {7}));
    auto pong = b->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header.type, MsgType::pong);
}

// The desktop is told of each authenticated session once: a take-over is one
// change, an end is told once, and the desktop can end the session (BYE normal).
TEST_F(ServerTest, PresenceIsToldOncePerSessionAndTheDesktopCanEndIt) {
    startServer();
    auto a = authedClient(psk);
    ASSERT_TRUE(a);
    // Waiting for each notice before the next step fixes the order of the list that is compared
    // below.
    EXPECT_TRUE(eventually([&] { return presenceSoFar().size() == 1; }));
    auto b = authedClient(psk);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->byeThenEnd(), 1);
    EXPECT_TRUE(eventually([&] { return presenceSoFar().size() == 2; }));
    server->endCurrentSession();
    EXPECT_EQ(b->byeThenEnd(), 1);
    EXPECT_TRUE(eventually([&] { return presenceSoFar().size() == 3; }));
    EXPECT_EQ(countLogged("session ended from the desktop"), 1);
    // Gives a surplus notice time to arrive; the comparison that follows would then fail.
    std::this_thread::sleep_for(100ms);
    // The take-over shows as a second "active" with no "ended" between them. Only the session that
    // nobody replaced is reported as ended.
    EXPECT_EQ(presenceSoFar(), (std::vector<std::string>{"active 127.0.0.1", "active 127.0.0.1",
                                                         "ended 127.0.0.1"}));
    server->endCurrentSession();  // none left: nothing happens
    auto c = authedClient(psk);
    ASSERT_TRUE(c);
    // Promoted first: a key change ends a still pending session with authFail instead.
    EXPECT_TRUE(eventually([&] { return presenceSoFar().size() == 4; }));
    // A new key ends the current session as well, with the normal reason 1, and its end is again
    // told once.
    server->updatePSK(VQP::Bytes(32, 0x11));
    EXPECT_EQ(c->byeThenEnd(), 1);
    EXPECT_TRUE(eventually([&] { return presenceSoFar().size() == 5; }));
    EXPECT_EQ(presenceSoFar().back(), "ended 127.0.0.1");
}

// A TCP connection from `source` (another loopback address: another machine, as
// the server sees it) that never starts TLS; -1 if it could not connect.
int idleFrom(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding before connecting sets the source address that the server sees. The source port
    // stays 0, so the system picks one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closes `fd` within `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
    // Waits until the socket is readable, which an end of stream also makes it. A time-out
    // therefore means the server kept the connection open.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    // 0 is an orderly close and a negative value a reset; both count as closed. A byte of data
    // does not.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(ServerTest, PendingSlotsAreSharedFairlyBetweenPeerAddresses) {
    // Long enough that every step below happens well before the first deadline.
    tuning.authTimeout = 4000ms;
    startServer();
    std::vector<int> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
        idle.push_back(idleFrom(source, port));
        ASSERT_GE(idle.back(), 0) << source;
        // Waits for each connection to take its slot before opening the next, so the order in the
        // pool is the order in `idle`. The eviction below relies on idle[0] being the oldest.
        ASSERT_TRUE(eventually([&] { return server->status().pending == idle.size(); }));
    }
    // A third from one address, and a second from an address with a slot in a full pool.
    const int third = idleFrom("127.0.0.2", port);
    // Only three slots are needed to see that this refusal comes from the limit of two per
    // address: it would be refused in a pool with room, too, and so it has its own log line.
    EXPECT_TRUE(closedByServer(third, 2000ms));
    EXPECT_TRUE(eventually(
        [&] { return countLogged("pending pool: 127.0.0.2 holds 2 — rejecting new conn") == 1; }));
    const int second = idleFrom("127.0.0.4", port);
    EXPECT_TRUE(closedByServer(second, 2000ms));
    EXPECT_TRUE(
        eventually([&] { return countLogged("pending pool full (5) — rejecting new conn") == 1; }));
    // A client from an address without a slot takes the oldest slot of the busiest address.
    auto real = client();
    ASSERT_TRUE(real);
    EXPECT_EQ(real->authenticate(psk).exitCode, 0);
    EXPECT_EQ(countLogged("pending pool full (5) — oldest pending conn of 127.0.0.2 gives way to "
                          "127.0.0.1"),
              1)
        << log.text();
    EXPECT_TRUE(closedByServer(idle[0], 2000ms));
    // The others are ended at their deadline, then room is made.
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(closedByServer(idle[i], 6000ms)) << i;
    // Four, not five: idle[0] was evicted earlier, the two refused connections never had a slot,
    // and the real client authenticated in time.
    EXPECT_EQ(countLogged("auth timeout — terminating pending session"), 4);
    EXPECT_TRUE(eventually([&] { return server->status().pending == 0; }));
    auto later = client();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->authenticate(psk).exitCode, 0);
    for (int fd : idle) ::close(fd);
    ::close(third);
    ::close(second);
}

TEST_F(ServerTest, SilentConnectionGetsByeTwoAtTheDeadline) {
    tuning.authTimeout = 400ms;
    startServer();
    // Taken before connecting: the server's deadline runs from its accept, which
    // comes after this and before the handshake ends, however slow that is.
    const auto start = std::chrono::steady_clock::now();
    auto c = client();
    ASSERT_TRUE(c);
    // The client finishes TLS but sends no frame. It still gets a BYE with authFail, 2, and not
    // just a closed stream.
    EXPECT_EQ(c->byeThenEnd(3000ms), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(ServerTest, AuthenticatedClientIsNotTouchedByTheDeadline) {
    tuning.authTimeout = 1000ms;
    startServer();
    auto c = authedClient(psk);
    ASSERT_TRUE(c);
    // 1300 ms is past the deadline of 1000 ms, which counts only until a client has authenticated.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(c->send(MsgType::ping, {}));
    auto pong = c->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header.type, MsgType::pong);
}

TEST_F(ServerTest, IdleAuthenticatedClientGetsByeOne) {
    // Idleness is noticed at a periodic check, so with these values the end comes up to about one
    // interval after the 300 ms. Both must be set before the server starts.
    tuning.session.idleTimeout = 300ms;
    tuning.session.idleCheckInterval = 100ms;
    startServer();
    auto c = authedClient(psk);
    ASSERT_TRUE(c);
    // An idle end counts as normal, 1, although the server started it; 2 is for clients that did
    // not authenticate.
    EXPECT_EQ(c->byeThenEnd(3000ms), 1);
    EXPECT_EQ(countLogged("idle timeout — terminating session"), 1);
}

TEST_F(ServerTest, RegeneratedKeyEndsBothSessionsAndRefusesTheOldKey) {
    startServer();
    auto authed = authedClient(psk);
    ASSERT_TRUE(authed);
    auto pending = client();
    ASSERT_TRUE(pending);
    // Both states must be reached before the key changes, since the reason each client gets
    // depends on whether it was authenticated at that moment.
    ASSERT_TRUE(eventually([&] {
        auto s = server->status();
        return s.authenticated && s.pending == 1;
    }));
    VQP::Bytes newKey(32, 0x77);
    server->updatePSK(newKey);
    EXPECT_EQ(authed->byeThenEnd(), 1);
    // The pending client had no session yet, so it is told authFail, 2, where the authenticated
    // one gets normal, 1.
    EXPECT_EQ(pending->byeThenEnd(), 2);
    EXPECT_TRUE(eventually(
        [&] { return countLogged("server PSK updated; active sessions terminated") == 1; }));

    // The change takes effect for new connections at once: the old key is refused and the new one
    // works without a restart of the server.
    auto old = client();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->authenticate(psk).exitCode, VQClient::kExitRefused);
    auto fresh = client();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->authenticate(newKey).exitCode, 0);
    psk = newKey;  // the log check covers the key in use too
}

// Each bad input on its own connection; an authenticated client is served throughout.
TEST_F(ServerTest, MalformedInputGetsItsByeAndOthersAreStillServed) {
    startServer();
    auto steady = authedClient(psk);
    ASSERT_TRUE(steady);

    // Builds a bare header that announces `length` payload bytes without sending any. The length
    // is big-endian in bytes 12 to 15: 0x200001 becomes 00 20 00 01. The oversized case must thus
    // be refused on the header alone, without waiting for the payload.
    auto header = [](MsgType type, uint32_t length) {
        VQP::Bytes f = VQP::encodeFrame(type, 1, {});
        f[12] = static_cast<uint8_t>(length >> 24);
        f[13] = static_cast<uint8_t>(length >> 16);
        f[14] = static_cast<uint8_t>(length >> 8);
        f[15] = static_cast<uint8_t>(length);
        return f;
    };
    // Works on its own copy, so the valid frame it starts from stays usable for the other cases.
    // Byte 0 belongs to the magic, 4 is the version and 5 the type.
    auto withByte = [](VQP::Bytes f, size_t i, uint8_t v) {
        f[i] = v;
        return f;
    };
    // Well formed, so that changing one byte leaves one fault. Unchanged it serves as the case of
    // a valid frame that comes too early.
    const VQP::Bytes ping = VQP::encodeFrame(MsgType::ping, 1, VQP::Bytes{1});
    // A HELLO first: the server answers it with WELCOME before the BYE.
    auto afterHello = [](const VQP::Bytes& f) {
        // Both frames go out in one write, so the server may find the second one in the same read
        // as the HELLO and must split them itself.
        VQP::Bytes both = VQP::encodeFrame(MsgType::hello, 1, VQP::Bytes(VQP::kHelloSize));
        both.insert(both.end(), f.begin(), f.end());
        return both;
    };
    struct Case {
        const char* name;
        VQP::Bytes bytes;
        int bye;
        bool welcomed = false;  // WELCOME comes before the BYE
    };
    // Most faults end with protocol error, 3. An AUTH of 31 or 33 bytes after a HELLO is a failed
    // authentication, 2, because the proof has 32 bytes. The short HELLO has 44 bytes where 45 are
    // needed, the short PAIR_REQ 21 where 22 are.
    const Case cases[] = {
        {"bad magic", withByte(ping, 0, 'W'), 3},
        {"bad version", withByte(ping, 4, 9), 3},
        {"unknown type", withByte(ping, 5, 0x42), 3},
        {"garbage", VQP::Bytes(100, 0xee), 3},
        {"oversized", header(MsgType::hello, 0x200001), 3},
        {"short hello", VQP::encodeFrame(MsgType::hello, 1, VQP::Bytes(44)), 3},
        {"ping before auth", ping, 3},
        {"pointer before auth", VQP::encodeFrame(MsgType::pointer, 1, VQP::Bytes(9)), 3},
        {"server-to-client type", VQP::encodeFrame(MsgType::video, 1, VQP::Bytes(4)), 3},
        {"short pairReq", VQP::encodeFrame(MsgType::pairReq, 1, VQP::Bytes(21, '1')), 3},
        {"auth before hello", VQP::encodeFrame(MsgType::auth, 1, VQP::Bytes(32)), 3},
        {"auth of 31 bytes", afterHello(VQP::encodeFrame(MsgType::auth, 2, VQP::Bytes(31))), 2,
         true},
        {"auth of 33 bytes", afterHello(VQP::encodeFrame(MsgType::auth, 2, VQP::Bytes(33))), 2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = client();
        ASSERT_TRUE(bad);
        ASSERT_TRUE(bad->sendBytes(c.bytes));
        if (c.welcomed) {
            // The WELCOME has to be read first, because byeThenEnd() takes the very next frame for
            // the BYE.
            auto welcome = bad->next();
            ASSERT_TRUE(welcome && welcome->header.type == MsgType::welcome);
        }
        EXPECT_EQ(bad->byeThenEnd(), c.bye);
    }
    // The client from before the loop still gets its answer, so none of the bad inputs harmed
    // another session.
    ASSERT_TRUE(steady->send(MsgType::ping, {5}));
    auto pong = steady->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header.type, MsgType::pong);
    EXPECT_TRUE(eventually([&] { return server->status().pending == 0; }));
}

TEST_F(ServerTest, ShutdownEndsEverySessionWithNormal) {
    startServer();
    auto a = authedClient(psk);
    auto b = client();
    ASSERT_TRUE(a && b);
    // Waits until A has left the pending pool and only B is in it, so shutdown meets one session
    // of each kind.
    ASSERT_TRUE(eventually([&] { return server->status().pending == 1; }));
    // shutdown() blocks until the sessions are flushed or the time is up, so it runs on its own
    // thread while this one reads the BYEs.
    std::thread closer([&] { server->shutdown(2000ms); });
    EXPECT_EQ(a->byeThenEnd(), 1);
    // A pending client also gets normal, 1, here, unlike on a key change.
    EXPECT_EQ(b->byeThenEnd(), 1);
    closer.join();
    std::string error;
    // shutdown() has returned by now, so the listener must be closed and a new connection has to
    // fail.
    EXPECT_FALSE(TestClient::connect(port, &error));
}

// A peer that never completes its handshake cannot hold the end up: the
// others get their BYE and shutdown returns within its flush time.
TEST_F(ServerTest, ShutdownDeliversByesWithinItsBoundDespiteAStuckPeer) {
    // Far longer than the 1000 ms given to shutdown() below. If closing waited for this guard, the
    // time check at the end would fail.
    tuning.closeGuard = 10s;
    startServer();
    auto a = authedClient(psk);
    auto b = client();
    ASSERT_TRUE(a && b);
    asio::io_context io;
    asio::ip::tcp::socket stuck(io);
    // Connected at TCP level only. No TLS bytes are ever sent, so the server cannot finish the
    // handshake or deliver a BYE to this peer.
    stuck.connect({asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(eventually([&] { return server->status().pending == 2; }));

    std::atomic<int64_t> tookMs{-1};
    std::thread closer([&] {
        const auto start = std::chrono::steady_clock::now();
        server->shutdown(1000ms);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    });
    // EXPECT and not ASSERT while the thread runs: leaving the test with an unjoined std::thread
    // would end the whole program.
    EXPECT_EQ(a->byeThenEnd(), 1);
    EXPECT_EQ(b->byeThenEnd(), 1);
    closer.join();
    // The flush time of 1000 ms plus a margin for a slow machine, still well below the 10 s of the
    // guard.
    EXPECT_LT(tookMs.load(), 2500);
}

}  // namespace
