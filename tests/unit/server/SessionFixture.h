/*
 * Runs a ClientSession without network or threads: make() builds and starts it on a fake
 * connection, deliver() feeds it bytes, and sent() decodes what it wrote. Everything the session
 * queues runs on the test's own thread inside run(), so results are complete when make() or
 * deliver() returns. A test that needs other settings, hooks or a pairing callback must assign
 * them before make(). hello() and authenticate() then play the client's side of the handshake.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeConnection.h"
#include "server/Auth.h"
#include "server/ClientSession.h"
#include "support/StderrCapture.h"

struct SentFrame {
    VQP::Header header;
    VQP::Bytes payload;
};

inline VQP::Bytes frame(VQP::MsgType type, const VQP::Bytes& payload = {}, uint32_t seq = 1) {
    return VQP::encodeFrame(type, seq, payload);
}

inline VQP::Bytes bytesOf(size_t n, uint8_t fill = 0) {
    return VQP::Bytes(n, fill);
}

// One ClientSession on a fake connection; the test drives its queue by hand
// (run()), so every step is deterministic.
class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() : psk(32, 0x5a) {}

    void make(SessionTiming timing = {}) {
        SessionCallbacks callbacks;
        // Reads psk when the session asks, so a test may still change the key after make(). The
        // pairing callback below is different: it is copied here.
        callbacks.pskProvider = [this] { return psk; };
        callbacks.onClose = [this] { ++closes; };
        callbacks.onAuthed = [this](const std::shared_ptr<ClientSession>&) {
            events.push_back("authed");
        };
        // Registered only if set, so a test that leaves pairFn empty gets a session without any
        // pairing callback.
        if (pairFn) callbacks.onPairRequest = pairFn;
        session =
            std::make_shared<ClientSession>(queue, conn, callbacks, 5901, media, hooks, timing);
        // The queue is drained after start and again after the connection turns ready, so each
        // step has taken full effect before the next one.
        session->start();
        run();
        conn->becomeReady();
        run();
    }

    void run() {
        // An io_context that has run out of work is stopped and would run nothing more until
        // restarted. poll() runs what is ready without waiting, so a timer fires only if it is due
        // by now.
        io.restart();
        while (io.poll() > 0) {
        }
    }

    void deliver(const VQP::Bytes& data, bool complete = false) {
        conn->deliver(data, complete);
        run();
    }

    // Decodes everything the current connection has sent since it was created, not just the frames
    // since the last call. A frame with a bad header fails the test and is left out.
    std::vector<SentFrame> sent() const {
        std::vector<SentFrame> out;
        for (const auto& raw : conn->sent) {
            auto parsed = VQP::parseHeader(raw);
            EXPECT_TRUE(std::holds_alternative<VQP::Header>(parsed));
            if (!std::holds_alternative<VQP::Header>(parsed)) continue;
            out.push_back({std::get<VQP::Header>(parsed),
                           VQP::Bytes(raw.begin() + VQP::kHeaderSize, raw.end())});
        }
        return out;
    }

    // The reason byte of the last frame, which must be a BYE; 0 otherwise.
    uint8_t byeReason() const {
        auto frames = sent();
        if (frames.empty() || frames.back().header.type != VQP::MsgType::bye ||
            frames.back().payload.size() != 1)
            return 0;
        return frames.back().payload[0];
    }

    // Compares whole messages; a line that merely contains the text does not count.
    bool logged(const std::string& message) const {
        for (const auto& line : log.messages()) {
            if (line == message) return true;
        }
        return false;
    }

    // HELLO with a chosen client nonce; returns the server nonce of the WELCOME.
    VQP::Bytes hello(const VQP::Bytes& clientNonce) {
        // HELLO is 45 bytes: 16 of 0xc1, then the client nonce at 16 to 31, then zeros. The nonce
        // is expected to have 16 bytes.
        VQP::Bytes payload(45, 0);
        std::fill(payload.begin(), payload.begin() + 16, 0xc1);
        std::copy(clientNonce.begin(), clientNonce.end(), payload.begin() + 16);
        deliver(frame(VQP::MsgType::hello, payload));
        auto frames = sent();
        // Without a WELCOME as the last frame there is no server nonce, and the caller gets an
        // empty one.
        if (frames.empty() || frames.back().header.type != VQP::MsgType::welcome) return {};
        return VQP::Bytes(frames.back().payload.begin(), frames.back().payload.begin() + 16);
    }

    // The proof is made with the shared key over both nonces, so the HELLO must be answered first.
    // Call this after make().
    void authenticate() {
        VQP::Bytes cn(16, 0x11);
        VQP::Bytes sn = hello(cn);
        deliver(frame(VQP::MsgType::auth, Auth::proof(psk, VQP::kClientProofLabel, cn, sn)));
    }

    // Members are destroyed in reverse order, so the capture outlives all the rest and still
    // records what the session logs on its way out. For the same reason io stands before the
    // queue, the connection and the session that work on it.
    StderrCapture log;
    asio::io_context io;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(io, "vq2.session");
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(*queue);
    VQP::Bytes psk;
    MediaSettings media;
    SessionHooks hooks;
    std::function<PairResult(const std::string&)> pairFn;
    std::shared_ptr<ClientSession> session;
    int closes = 0;
    std::vector<std::string> events;
};
