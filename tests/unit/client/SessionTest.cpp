// The client's conversations against a scripted TLS server on 127.0.0.1: real sockets, real
// TLS, a server that behaves well or badly on purpose.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "client/Hex.h"
#include "client/Session.h"

using namespace VQClient;

namespace {

// The key that both ends share. The scripts compute their proofs from it and the tests hand the
// same bytes to the client.
const VQP::Bytes kKey(32, 0x42);

// One self-signed P-256 identity for all tests.
struct Identity {
    // Both objects are owned here and freed in the destructor, so an Identity must not be copied;
    // identity() hands out a reference.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from the moment it is built and for 3600 seconds after that.
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        // Issuer equal to subject makes it self-signed. The subject name has to be filled in
        // first, and the signature comes last because it covers all the fields set above.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // SHA-256 over the encoded certificate, 32 bytes: the form in which connect() takes a pin.
    VQP::Bytes fingerprint() const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(cert, EVP_sha256(), digest, &length);
        return VQP::Bytes(digest, digest + length);
    }
};

// Built at the first call and kept until the program ends. Server threads and test bodies both
// call this, and the language makes the initialisation of a local static thread-safe.
const Identity& identity() {
    static const Identity instance;
    return instance;
}

// The server end of one connection, blocking, used by the script on its own thread.
class Peer {
public:
    // Borrows the SSL object. The server thread frees it after the script has returned, so a Peer
    // must not be kept beyond its script.
    explicit Peer(SSL* ssl) : ssl_(ssl) {}
    // Returns the next whole frame. Buffered bytes are tried first, because one SSL_read can bring
    // several frames or only a piece of one. An empty result means bad framing or an ended
    // connection; the script cannot tell which.
    std::optional<Frame> read() {
        for (;;) {
            auto result = reader_.next();
            // Two levels of result: a failed one means the bytes are not a valid frame, a
            // successful but empty one means more bytes are needed.
            if (!result) return std::nullopt;
            if (*result) return std::move(**result);
            unsigned char chunk[4096];
            int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            reader_.append(VQP::ByteView(chunk, static_cast<size_t>(n)));
        }
    }
    void send(VQP::MsgType type, VQP::ByteView payload) {
        // The number is raised before use, so the first frame a Peer sends carries 1.
        VQP::Bytes frame = VQP::encodeFrame(type, ++seq_, payload);
        SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
    }
    // Answers a HELLO with a WELCOME; returns (client nonce, server nonce).
    std::pair<VQP::Bytes, VQP::Bytes> welcome() {
        auto hello = read();
        EXPECT_TRUE(hello && hello->header.type == VQP::MsgType::hello &&
                    hello->payload.size() >= 45);
        // EXPECT_TRUE records a failure but does not return, so this guard keeps the copy below
        // inside the payload.
        if (!hello || hello->payload.size() < 32) return {};
        // The client nonce is bytes 16 to 31 of the HELLO payload.
        VQP::Bytes clientNonce(hello->payload.begin() + 16, hello->payload.begin() + 32);
        VQP::Bytes serverNonce(16, 0x77);
        VQP::Bytes payload = serverNonce;
        // Nonce 16, three integers of 4 and one final byte make a WELCOME of 29 bytes.
        for (uint32_t v : {640u, 480u, 25u}) VQP::appendU32BE(payload, v);
        payload.push_back(1);
        send(VQP::MsgType::welcome, payload);
        return {clientNonce, serverNonce};
    }

private:
    SSL* ssl_;
    FrameReader reader_;
    uint32_t seq_ = 0;
};

class ScriptedServer {
public:
    // Listens on a loopback port, then serves exactly one connection by running the script on a
    // thread. The socket is already listening when the constructor returns, so a client can
    // connect even if the thread has not reached accept() yet.
    explicit ScriptedServer(std::function<void(Peer&)> script) {
        // A client that hangs up early must fail the server's write, not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname() reads it back below.
        // Test runs in parallel therefore do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since the thread uses listener_. It captures this, so the server must stay
        // at its address until the join.
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx, identity().cert);
            SSL_CTX_use_PrivateKey(ctx, identity().key);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // The script runs only after a completed handshake; the cleanup below runs either way.
            if (SSL_accept(ssl) == 1) {
                Peer peer(ssl);
                script(peer);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
        });
    }
    // The shutdown wakes an accept() that no client ever reached. The descriptor is closed only
    // after the join, while no thread can still use it. A script blocked in read() holds up the
    // join, so tests that keep a connection declare it after the server and thus destroy it first.
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

    // Returns null when the connection or the pin check fails, and then stores the reason in error
    // if the caller passed one. Without a pin the self-signed certificate is accepted.
    std::unique_ptr<Connection> connect(std::optional<VQP::Bytes> pin = std::nullopt,
                                        std::string* error = nullptr) {
        auto stream = TLSStream::connect({"127.0.0.1", port_, pin, std::chrono::seconds(5)});
        if (!stream) {
            if (error) *error = stream.error();
            return nullptr;
        }
        return std::make_unique<Connection>(std::move(*stream), nullptr);
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Counted from the moment of the call, so each step that calls it gets its own five seconds.
Deadline soon() {
    return Clock::now() + std::chrono::seconds(5);
}

}  // namespace

TEST(ClientSession, AuthenticatesAnHonestServerAndSaysGoodbye) {
    // Written on the server thread. The inner block below ends with the server's destructor, whose
    // join makes the value complete and readable afterwards.
    std::optional<VQP::Bytes> byeFromClient;
    {
        ScriptedServer server([&](Peer& peer) {
            auto [clientNonce, serverNonce] = peer.welcome();
            auto auth = peer.read();
            // Inside a lambda this returns from the script only; the test body runs on, but the
            // failure is still recorded.
            ASSERT_TRUE(auth);
            // Both proofs cover the same two nonces and differ in their label, so a server cannot
            // pass by sending the client's own proof back.
            EXPECT_EQ(auth->payload, proof(kKey, VQP::kClientProofLabel, clientNonce, serverNonce));
            peer.send(VQP::MsgType::authOk,
                      proof(kKey, VQP::kServerProofLabel, clientNonce, serverNonce));
            // Sent before the BYE exchange, so goodbye() meets this frame while it waits for the
            // server's BYE and has to hand it to the callback.
            peer.send(VQP::MsgType::displayInfo, VQP::Bytes{1, 0});
            auto bye = peer.read();
            if (bye && bye->header.type == VQP::MsgType::bye) byeFromClient = bye->payload;
            peer.send(VQP::MsgType::bye, VQP::Bytes{1});
        });
        auto connection = server.connect();
        ASSERT_TRUE(connection);
        auto outcome = authenticate(*connection, kKey, soon());
        ASSERT_EQ(outcome.exitCode, kExitOk) << outcome.message;
        EXPECT_EQ(outcome.welcome.width, 640u);
        EXPECT_EQ(outcome.welcome.fps, 25u);
        int others = 0;
        EXPECT_EQ(goodbye(*connection, soon(), [&](const Frame&) { ++others; }), "normal (1)");
        EXPECT_EQ(others, 1);  // the DISPLAY_INFO that came before the BYE
    }
    EXPECT_EQ(byeFromClient, (VQP::Bytes{1}));
}

TEST(ClientSession, RefusesAServerThatCannotProveTheKey) {
    // The server accepts any AUTH but does not hold the key: its AUTH_OK is made with another.
    const VQP::Bytes otherKey(32, 0x43);
    std::optional<VQP::Bytes> byeFromClient;
    {
        ScriptedServer server([&](Peer& peer) {
            // Label and nonces are the right ones and only the key differs, so nothing but the
            // proof check can make the client refuse.
            auto [clientNonce, serverNonce] = peer.welcome();
            peer.read();
            peer.send(VQP::MsgType::authOk,
                      proof(otherKey, VQP::kServerProofLabel, clientNonce, serverNonce));
            auto bye = peer.read();
            if (bye && bye->header.type == VQP::MsgType::bye) byeFromClient = bye->payload;
        });
        auto connection = server.connect();
        ASSERT_TRUE(connection);
        auto outcome = authenticate(*connection, kKey, soon());
        EXPECT_EQ(outcome.exitCode, kExitBadProof) << outcome.message;
    }
    EXPECT_EQ(byeFromClient, (VQP::Bytes{2}));  // authFail
}

TEST(ClientSession, ServerRefusalsAndSilence) {
    struct Case {
        const char* what;
        std::function<void(Peer&)> script;
        int exitCode;
    };
    // Each script breaks off the conversation at a different point, and the expected exit code
    // tells the kinds of failure apart: refused by the server, protocol broken, or connection
    // lost.
    const Case cases[] = {
        {"BYE authFail after AUTH",
         [](Peer& peer) {
             peer.welcome();
             peer.read();
             peer.send(VQP::MsgType::bye, VQP::Bytes{2});
         },
         kExitRefused},
        {"BYE protocolErr instead of WELCOME",
         [](Peer& peer) {
             peer.read();
             peer.send(VQP::MsgType::bye, VQP::Bytes{3});
         },
         kExitProtocol},
        {"short WELCOME",
         [](Peer& peer) {
             peer.read();
             // One byte less than the 29 that welcome() sends.
             peer.send(VQP::MsgType::welcome, VQP::Bytes(28, 0));
             // Keeps the connection open until the client reacts, so that the outcome comes from
             // the short frame and not from a hang-up.
             peer.read();
         },
         kExitProtocol},
        {"media before AUTH_OK",
         [](Peer& peer) {
             auto [c, s] = peer.welcome();
             peer.read();
             peer.send(VQP::MsgType::video, VQP::Bytes(9, 0));
             // A valid proof follows the video frame. A client that merely skipped the media would
             // succeed here and fail the test.
             peer.send(VQP::MsgType::authOk, proof(kKey, VQP::kServerProofLabel, c, s));
             peer.read();
         },
         kExitProtocol},
        {"connection closed after WELCOME",
         [](Peer& peer) {
             peer.welcome();
             // The script takes the AUTH and returns, so the client sees the connection close
             // where the reply should be.
             peer.read();
         },
         kExitConnection},
    };
    for (const auto& c : cases) {
        // Every row gets a fresh server, which is joined at the end of its iteration.
        ScriptedServer server(c.script);
        auto connection = server.connect();
        ASSERT_TRUE(connection) << c.what;
        auto outcome = authenticate(*connection, kKey, soon());
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what << ": " << outcome.message;
    }
}

TEST(ClientSession, SilentServerTimesOut) {
    // The first read takes the HELLO; the second waits until the client goes away. Nothing is ever
    // sent.
    ScriptedServer server([](Peer& peer) {
        peer.read();
        peer.read();
    });
    auto connection = server.connect();
    ASSERT_TRUE(connection);
    const auto started = Clock::now();
    auto outcome = authenticate(*connection, kKey, Clock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(outcome.exitCode, kExitConnection);
    EXPECT_NE(outcome.message.find("timed out"), std::string::npos) << outcome.message;
    // Far above the 200 ms deadline, to allow for a slow machine, but low enough to catch a client
    // that does not keep to it.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    // Ends the script's second read, so the server's destructor can join.
    connection->close();
}

TEST(ClientSession, FingerprintPinning) {
    {
        ScriptedServer server([](Peer& peer) { peer.read(); });
        EXPECT_TRUE(server.connect(identity().fingerprint()));
    }
    ScriptedServer server([](Peer& peer) { peer.read(); });
    VQP::Bytes wrong = identity().fingerprint();
    // A single flipped bit is enough of a difference to be refused.
    wrong[0] ^= 1;
    std::string error;
    EXPECT_FALSE(server.connect(wrong, &error));
    EXPECT_NE(error.find("does not match the pinned"), std::string::npos) << error;
}

TEST(ClientSession, PairingSuccess) {
    std::string pinSeen;
    // Declared outside the block, like pinSeen, so both are checked after the server thread has
    // been joined.
    PairOutcome outcome;
    {
        ScriptedServer server([&](Peer& peer) {
            auto req = peer.read();
            ASSERT_TRUE(req && req->payload.size() == 22);
            pinSeen.assign(req->payload.begin(), req->payload.begin() + 6);
            VQP::Bytes ok = kKey;
            // The 32 key bytes grow to 48. A length byte of 9, the host text and a two-byte port
            // follow, and the payload ends there, which is why no hardware address is expected.
            ok.resize(48, 0x11);  // + server nonce
            const std::string host = "127.0.0.1";
            ok.push_back(static_cast<uint8_t>(host.size()));
            ok.insert(ok.end(), host.begin(), host.end());
            VQP::appendU16BE(ok, 5901);
            peer.send(VQP::MsgType::pairOk, ok);
            peer.send(VQP::MsgType::bye, VQP::Bytes{1});
        });
        auto connection = server.connect();
        ASSERT_TRUE(connection);
        outcome = pair(*connection, "012345", soon());
    }
    EXPECT_EQ(pinSeen, "012345");
    ASSERT_EQ(outcome.exitCode, kExitOk) << outcome.message;
    EXPECT_EQ(outcome.ok->key, kKey);
    EXPECT_EQ(outcome.ok->port, 5901);
    EXPECT_FALSE(outcome.ok->hardwareAddress);
    EXPECT_EQ(outcome.serverBye, "normal (1)");
}

TEST(ClientSession, PairingRefusedWithItsReason) {
    ScriptedServer server([](Peer& peer) {
        peer.read();
        // The reason for the failed pairing and the reason in the BYE are separate codes, and the
        // outcome must report both.
        peer.send(VQP::MsgType::pairFail, VQP::Bytes{4});
        peer.send(VQP::MsgType::bye, VQP::Bytes{2});
    });
    auto connection = server.connect();
    ASSERT_TRUE(connection);
    auto outcome = pair(*connection, "999999", soon());
    EXPECT_EQ(outcome.exitCode, kExitPairFailed);
    EXPECT_EQ(outcome.message, "pair FAIL reason=expired (4)");
    EXPECT_EQ(outcome.serverBye, "authFail (2)");
}

TEST(ClientSession, PingNeedsTheSamePayloadBack) {
    for (bool honest : {true, false}) {
        ScriptedServer server([&](Peer& peer) {
            auto ping = peer.read();
            ASSERT_TRUE(ping);
            peer.send(VQP::MsgType::cursorShape, VQP::Bytes{0});  // media may come first
            VQP::Bytes echo = ping->payload;
            // Turns 1, 2, 3 into 1, 2, 2: the length still matches, so the client has to compare
            // the contents.
            if (!honest) echo.back() ^= 1;
            peer.send(VQP::MsgType::pong, echo);
            peer.read();
        });
        auto connection = server.connect();
        ASSERT_TRUE(connection);
        auto outcome = ping(*connection, VQP::Bytes{1, 2, 3}, soon(), nullptr);
        EXPECT_EQ(outcome.exitCode, honest ? kExitOk : kExitProtocol) << outcome.message;
        if (honest) {
            // The cursor frame took sequence number 1, so the pong goes out as 2.
            EXPECT_EQ(outcome.message, "pong seq=2 len=3");
        }
        connection->close();
    }
}
