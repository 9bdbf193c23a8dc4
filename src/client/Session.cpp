#include "client/Session.h"

#include "client/Hex.h"

namespace VQClient {

namespace {

void sendBye(Connection& connection, VQP::ByeReason reason) {
    const uint8_t payload[1] = {static_cast<uint8_t>(reason)};
    connection.send(VQP::MsgType::bye, payload);
    connection.close();
}

// Exit code and message when awaitFrame gave nothing.
std::pair<int, std::string> missing(const char* waitingFor, const std::string& bye,
                                    const std::string& why) {
    if (!bye.empty()) {
        const bool refused = bye.rfind("authFail", 0) == 0;
        return {refused ? kExitRefused : kExitProtocol,
                std::string("server ended the session waiting for ") + waitingFor + ": bye " + bye};
    }
    return {kExitConnection, std::string("no ") + waitingFor + ": " + why};
}

}  // namespace

std::optional<Frame> awaitFrame(Connection& connection, VQP::MsgType type, Deadline deadline,
                                const FrameHandler& other, std::string& bye, std::string& why) {
    for (;;) {
        Frame frame;
        switch (connection.receive(frame, deadline)) {
            case Connection::Status::frame:
                if (frame.header.type == type) return frame;
                if (frame.header.type == VQP::MsgType::bye) {
                    bye = describeBye(frame.payload);
                    return std::nullopt;
                }
                if (other) other(frame);
                break;
            case Connection::Status::timeout:
                why = "timed out";
                return std::nullopt;
            case Connection::Status::closed:
                why = "connection closed by the server";
                return std::nullopt;
            case Connection::Status::error:
                why = connection.lastError();
                return std::nullopt;
        }
    }
}

AuthOutcome authenticate(Connection& connection, VQP::ByteView key, Deadline deadline) {
    AuthOutcome outcome;
    auto clientNonce = randomBytes(VQP::kNonceSize);
    if (!clientNonce) return {kExitConnection, "no random bytes for the nonce", {}};
    if (!connection.send(VQP::MsgType::hello, buildHello(*clientNonce)))
        return {kExitConnection, "cannot send hello: " + connection.lastError(), {}};

    std::string bye, why;
    // Only the handshake may come before AUTH_OK; anything else is the server's error.
    const FrameHandler unexpected = [&](const Frame& f) {
        if (why.empty())
            why = "unexpected " + std::string(VQP::name(f.header.type)) + " in handshake";
    };
    auto welcomeFrame =
        awaitFrame(connection, VQP::MsgType::welcome, deadline, unexpected, bye, why);
    if (!welcomeFrame) {
        auto [code, message] = missing("welcome", bye, why);
        return {code, message, {}};
    }
    if (!why.empty()) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, why, {}};
    }
    auto welcome = parseWelcome(welcomeFrame->payload);
    if (!welcome) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, welcome.error(), {}};
    }
    outcome.welcome = *welcome;

    if (!connection.send(VQP::MsgType::auth, buildAuth(key, *clientNonce, welcome->serverNonce)))
        return {kExitConnection, "cannot send auth: " + connection.lastError(), outcome.welcome};
    auto authOk = awaitFrame(connection, VQP::MsgType::authOk, deadline, unexpected, bye, why);
    if (!authOk) {
        auto [code, message] = missing("authOk", bye, why);
        if (code == kExitRefused) message = "server refused our key (bye " + bye + ")";
        return {code, message, outcome.welcome};
    }
    if (!why.empty()) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, why, outcome.welcome};
    }
    if (!verifyServerProof(key, *clientNonce, welcome->serverNonce, authOk->payload)) {
        sendBye(connection, VQP::ByeReason::authFail);
        return {kExitBadProof,
                "server failed to prove it holds the key (authOk of " +
                    std::to_string(authOk->payload.size()) + "B does not match) — refusing it",
                outcome.welcome};
    }
    outcome.message = "auth OK: server proved the key (width=" + std::to_string(welcome->width) +
                      " height=" + std::to_string(welcome->height) +
                      " fps=" + std::to_string(welcome->fps) + ")";
    return outcome;
}

PairOutcome pair(Connection& connection, std::string_view pin, Deadline deadline) {
    PairOutcome outcome;
    auto clientNonce = randomBytes(VQP::kNonceSize);
    if (!clientNonce) return {kExitConnection, "no random bytes for the nonce", {}, {}, ""};
    if (!connection.send(VQP::MsgType::pairReq, buildPairReq(pin, *clientNonce)))
        return {kExitConnection, "cannot send pairReq: " + connection.lastError(), {}, {}, ""};

    for (;;) {
        Frame frame;
        auto status = connection.receive(frame, deadline);
        if (status != Connection::Status::frame) {
            if (outcome.ok || outcome.fail) return outcome;  // answer came, no BYE after it
            outcome.exitCode = kExitConnection;
            outcome.message = status == Connection::Status::timeout
                                  ? "timed out waiting for the pairing answer"
                              : status == Connection::Status::closed
                                  ? "connection closed before the pairing answer"
                                  : connection.lastError();
            return outcome;
        }
        const auto type = frame.header.type;
        if (type == VQP::MsgType::bye) {
            outcome.serverBye = describeBye(frame.payload);
            if (!outcome.ok && !outcome.fail) {
                outcome.exitCode = kExitProtocol;
                outcome.message =
                    "server ended the pairing without an answer: bye " + outcome.serverBye;
            }
            return outcome;
        }
        if (outcome.ok || outcome.fail ||
            (type != VQP::MsgType::pairOk && type != VQP::MsgType::pairFail)) {
            sendBye(connection, VQP::ByeReason::protocolErr);
            outcome.exitCode = kExitProtocol;
            outcome.message = "unexpected " + std::string(VQP::name(type)) + " while pairing";
            return outcome;
        }
        if (type == VQP::MsgType::pairOk) {
            auto ok = parsePairOk(frame.payload);
            if (!ok) {
                sendBye(connection, VQP::ByeReason::protocolErr);
                return {kExitProtocol, ok.error(), {}, {}, ""};
            }
            outcome.ok = *ok;
            outcome.message = "pair OK host=" + ok->host + " port=" + std::to_string(ok->port) +
                              " mac=" + ok->hardwareAddress.value_or("none");
        } else {
            auto fail = parsePairFail(frame.payload);
            if (!fail) {
                sendBye(connection, VQP::ByeReason::protocolErr);
                return {kExitProtocol, fail.error(), {}, {}, ""};
            }
            outcome.fail = *fail;
            outcome.exitCode = kExitPairFailed;
            outcome.message = "pair FAIL reason=" + fail->describe();
        }
    }
}

PingOutcome ping(Connection& connection, VQP::ByteView payload, Deadline deadline,
                 const FrameHandler& other) {
    if (!connection.send(VQP::MsgType::ping, payload))
        return {kExitConnection, "cannot send ping: " + connection.lastError(), 0};
    std::string bye, why;
    auto pong = awaitFrame(connection, VQP::MsgType::pong, deadline, other, bye, why);
    if (!pong) {
        auto [code, message] = missing("pong", bye, why);
        return {code, message, 0};
    }
    if (!std::equal(pong->payload.begin(), pong->payload.end(), payload.begin(), payload.end())) {
        return {
            kExitProtocol,
            "pong payload " + hexEncode(pong->payload) + " differs from ping " + hexEncode(payload),
            pong->header.seq};
    }
    return {kExitOk,
            "pong seq=" + std::to_string(pong->header.seq) +
                " len=" + std::to_string(pong->payload.size()),
            pong->header.seq};
}

std::string goodbye(Connection& connection, Deadline deadline, const FrameHandler& other) {
    const uint8_t normal[1] = {static_cast<uint8_t>(VQP::ByeReason::normal)};
    std::string bye;
    if (connection.send(VQP::MsgType::bye, normal)) {
        Frame frame;
        while (connection.receive(frame, deadline) == Connection::Status::frame) {
            if (frame.header.type == VQP::MsgType::bye) {
                bye = describeBye(frame.payload);
                break;
            }
            if (other) other(frame);
        }
    }
    connection.close();
    return bye;
}

}  // namespace VQClient
