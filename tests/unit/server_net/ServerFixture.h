/*
 * Runs a real server on loopback and talks to it over TLS. ServerFixture starts the server from
 * its tuning, key and hooks, which a test must change before startServer(), and shuts it down in
 * TearDown, where the captured log is searched for the key and the drawn PINs. TestClient sends
 * single frames or raw bytes and reads frames with a time limit. The server works on its own
 * threads, so tests poll its status and log with eventually() and do not expect a change at once.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/Hex.h"
#include "client/Connection.h"
#include "client/Handshake.h"
#include "client/Session.h"
#include "keys/PSKManager.h"
#include "server/Server.h"
#include "support/StderrCapture.h"
#include "support/TempHome.h"

using namespace std::chrono_literals;

// One TLS client of the server under test, speaking raw frames.
class TestClient {
public:
    // Returns null if the connection or the TLS handshake fails within 3 seconds, with the cause
    // in `error` if the caller passed one.
    static std::unique_ptr<TestClient> connect(uint16_t port, std::string* error = nullptr) {
        VQClient::TLSStream::Options options;
        options.host = "127.0.0.1";
        options.port = port;
        options.timeout = 3000ms;
        auto stream = VQClient::TLSStream::connect(options);
        if (!stream) {
            if (error) *error = stream.error();
            return nullptr;
        }
        // The constructor is private, which std::make_unique cannot call.
        return std::unique_ptr<TestClient>(new TestClient(std::move(*stream)));
    }

    bool send(VQP::MsgType type, const VQP::Bytes& payload = {}) {
        return conn_.send(type, payload).ok();
    }
    bool sendBytes(const VQP::Bytes& bytes) { return conn_.sendBytes(bytes).ok(); }

    // The next frame within `timeout`; nothing on time-out or end of stream (see lastStatus).
    std::optional<VQClient::Frame> next(std::chrono::milliseconds timeout = 3000ms) {
        VQClient::Frame frame;
        auto status = conn_.receive(frame, VQClient::Clock::now() + timeout);
        // Set on each call, so a caller that got nothing can tell a time-out from an orderly
        // close, and both from a broken stream, where it is empty.
        lastStatus = status ? std::optional(*status) : std::nullopt;
        if (lastStatus != VQClient::Connection::Status::frame) return std::nullopt;
        return frame;
    }

    // The reason of the next frame if it is a BYE (0 otherwise); then checks the
    // stream ends in an orderly way.
    int byeThenEnd(std::chrono::milliseconds timeout = 3000ms) {
        auto frame = next(timeout);
        if (!frame || frame->header.type != VQP::MsgType::bye || frame->payload.size() != 1)
            return 0;
        // A second read shows what follows the BYE. Another frame, a time-out or a broken stream
        // all give -1, which matches no reason; each of the two reads may take the full `timeout`.
        auto after = next(timeout);
        if (after || lastStatus != VQClient::Connection::Status::closed) return -1;
        return frame->payload[0];
    }

    // The 3 seconds cover the whole exchange, not each frame. Use a connection on which nothing
    // has been sent yet.
    VQClient::AuthOutcome authenticate(const VQP::Bytes& key) {
        return VQClient::authenticate(conn_, key, VQClient::Clock::now() + 3s);
    }
    VQClient::PairOutcome pair(const std::string& pin) {
        return VQClient::pair(conn_, pin, VQClient::Clock::now() + 3s);
    }

    uint32_t lastSentSeq() const { return conn_.lastSentSeq(); }
    void close() { conn_.close(); }

    // How the last next() ended; nothing when the stream broke.
    std::optional<VQClient::Connection::Status> lastStatus = VQClient::Connection::Status::frame;

private:
    explicit TestClient(std::unique_ptr<VQClient::TLSStream> stream)
        : conn_(std::move(stream), nullptr) {}
    VQClient::Connection conn_;
};

// PAIR_OK then reports a fixed, predictable host.
inline SessionHooks fixedHostHooks() {
    SessionHooks hooks;
    hooks.hostAddresses = [] { return HostAddresses{"192.0.2.7", "02:00:00:00:00:07"}; };
    return hooks;
}

class ServerFixture : public ::testing::Test {
protected:
    ServerFixture() : psk(32) {
        // Steps of 7 modulo 256 make all 32 bytes different: the first is 0x40, and the last is 64
        // + 217 = 281, which wraps to 25. Bytes swapped or shifted on the way would therefore
        // show.
        for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i * 7);
    }

    // Call once per test. The ASSERTs below leave only this function, so after a failed start the
    // test itself still goes on.
    void startServer() {
        tuning.bindAddress = "127.0.0.1";
        ServerSettings settings;
        // Port 0 lets the system pick a free one, so tests do not collide. The real number is
        // known only after start() and is read back then.
        settings.port = 0;
        settings.psk = psk;
        settings.tuning = tuning;
        server = VQPServer::create(std::move(settings));
        // Hooks and listener are in place before start(), so the very first session already has
        // them.
        server->setSessionHooks(hooks);
        server->setPresenceListener([this](const VQPServer::PresenceChange& change) {
            // The listener is called from the server's side while the test thread reads the same
            // list.
            std::lock_guard lock(presenceMutex);
            presence.push_back((change.active ? "active " : "ended ") + change.peer);
        });
        auto started = server->start();
        ASSERT_TRUE(started) << started.error();
        port = server->port();
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        // The server goes first, so the log searched below also holds what was written while the
        // sessions closed. A test that never started one has nothing to stop.
        if (server) server->shutdown(1000ms);
        server.reset();
        // No secret ever reaches the log.
        const std::string text = log.text();
        EXPECT_EQ(text.find(hexEncode(psk)), std::string::npos);
        for (const auto& pin : pins) {
            EXPECT_EQ(text.find(pin), std::string::npos) << "PIN " << pin << " logged";
        }
    }

    // Marks the test as failed if it cannot connect but returns null all the same; the caller has
    // to check before using it.
    std::unique_ptr<TestClient> client() {
        std::string error;
        auto c = TestClient::connect(port, &error);
        EXPECT_TRUE(c) << error;
        return c;
    }

    // A client is returned even if the key was refused. That failure is recorded here, so a
    // non-null result alone does not prove authentication.
    std::unique_ptr<TestClient> authedClient(const VQP::Bytes& key) {
        auto c = client();
        if (!c) return c;
        auto outcome = c->authenticate(key);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.message;
        return c;
    }

    // Each call opens a new window and replaces the PIN before it. The drawn PIN is kept for the
    // log check in TearDown.
    std::string pin() {
        auto p = server->startPairingMode();
        EXPECT_TRUE(p);
        if (p) pins.push_back(*p);
        return p.value_or("");
    }

    // Counts lines equal to the whole message, so a test can also show that something was logged
    // once and not twice.
    int countLogged(const std::string& message) const {
        int n = 0;
        for (const auto& line : log.messages()) n += line == message;
        return n;
    }

    // Waits until `predicate` holds (status changes travel through queues).
    template <class F>
    bool eventually(F predicate, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the limit, for a change that came during the final sleep. The
        // predicate runs at least once even with a limit of zero.
        return predicate();
    }

    // Declared first and so destroyed last: it goes on capturing until the other members are gone.
    StderrCapture log;
    VQP::Bytes psk;
    ServerTuning tuning;
    // What every session gets; the reported host is fixed so PAIR_OK is predictable.
    SessionHooks hooks = fixedHostHooks();
    // What the presence listener was told, in order: "active <peer>", "ended <peer>".
    std::mutex presenceMutex;
    std::vector<std::string> presence;
    // Returns a copy made under the lock, so the caller can compare it while the listener adds
    // more.
    std::vector<std::string> presenceSoFar() {
        std::lock_guard lock(presenceMutex);
        return presence;
    }
    // Declared after the list and the mutex its listener uses, so that they outlive it even where
    // TearDown did not reset it.
    std::shared_ptr<VQPServer> server;
    uint16_t port = 0;
    std::vector<std::string> pins;
};
