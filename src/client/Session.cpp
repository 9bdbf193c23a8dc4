/*
 * Runs the client's conversations over a Connection, one blocking exchange at a time.
 * authenticate(), ping() and the clipboard request send a frame and then let awaitFrame() read
 * until the answer, a BYE, a time-out or a broken stream; missing() turns the last three into an
 * exit code and message. pair() and goodbye() read in loops of their own, because a BYE is an
 * expected end for them. Where the server breaks the handshake or pairing rules, sendBye() gives
 * the reason and closes the connection.
 */
#include "client/Session.h"

#include "client/Hex.h"

namespace VQClient {

namespace {

// Closes at once without reading on, unlike goodbye(), which waits for the server's BYE. The
// connection must not be used afterwards.
void sendBye(Connection& connection, VQP::ByeReason reason) {
    const uint8_t payload[1] = {static_cast<uint8_t>(reason)};
    // The connection ends either way; the caller reports why it sent the BYE.
    (void)connection.send(VQP::MsgType::bye, payload);
    connection.close();
}

// Exit code and message when awaitFrame gave no frame.
std::pair<int, std::string> missing(const char* waitingFor, const Expected<Awaited>& awaited) {
    // Call this only when there is no frame. A failed Expected means a time-out or a lost stream
    // and gives kExitConnection; otherwise the server sent a BYE, whose description is in
    // awaited->bye.
    if (!awaited)
        return {kExitConnection, std::string("no ") + waitingFor + ": " + awaited.error()};
    const std::string& bye = awaited->bye;
    // Matches the start only, since a description carries more after the name, as in "normal (1)".
    // A BYE for authFail means that the server refused the key; another reason counts as a
    // protocol error.
    const bool refused = bye.rfind("authFail", 0) == 0;
    return {refused ? kExitRefused : kExitProtocol,
            std::string("server ended the session waiting for ") + waitingFor + ": bye " + bye};
}

}  // namespace

Expected<Awaited> awaitFrame(Connection& connection, VQP::MsgType type, Deadline deadline,
                             const FrameHandler& other) {
    // Each pass hands the same deadline to receive(), however many other frames came before.
    for (;;) {
        Frame frame;
        auto status = connection.receive(frame, deadline);
        if (!status) return Failure{status.error()};
        switch (*status) {
            case Connection::Status::frame:
                // The wanted type is tested before BYE, so a caller that waits for a BYE would get
                // it as a frame.
                if (frame.header.type == type) return Awaited{std::move(frame), ""};
                if (frame.header.type == VQP::MsgType::bye)
                    return Awaited{std::nullopt, describeBye(frame.payload)};
                // An empty handler is allowed and must be tested for: calling an empty
                // std::function throws. getClipboard passes nullptr.
                if (other) other(frame);
                break;
            case Connection::Status::timeout:
                return Failure{"timed out"};
            case Connection::Status::closed:
                return Failure{"connection closed by the server"};
        }
    }
}

AuthOutcome authenticate(Connection& connection, VQP::ByteView key, Deadline deadline) {
    AuthOutcome outcome;
    // A new nonce for each attempt goes into both AUTH and the check of the server's proof, so a
    // proof recorded in an earlier session does not match.
    auto clientNonce = randomBytes(VQP::kNonceSize);
    if (!clientNonce) return {kExitConnection, "no random bytes for the nonce", {}};
    if (auto sent = connection.send(VQP::MsgType::hello, buildHello(*clientNonce)); !sent)
        return {kExitConnection, "cannot send hello: " + sent.error(), {}};

    // Only the handshake may come before AUTH_OK; anything else is the server's error.
    std::string unexpected;
    // One string serves both waits and keeps the first offender only. The handler cannot stop
    // awaitFrame, so the string is checked after each wait; if the wait itself fails, that failure
    // is reported instead.
    const FrameHandler onUnexpected = [&](const Frame& f) {
        if (unexpected.empty())
            unexpected = "unexpected " + std::string(VQP::name(f.header.type)) + " in handshake";
    };
    auto welcomeFrame = awaitFrame(connection, VQP::MsgType::welcome, deadline, onUnexpected);
    if (!welcomeFrame || !welcomeFrame->frame) {
        auto [code, message] = missing("welcome", welcomeFrame);
        return {code, message, {}};
    }
    // Checked before AUTH is built, so nothing derived from the key goes to a server that has
    // already broken the handshake.
    if (!unexpected.empty()) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, unexpected, {}};
    }
    auto welcome = parseWelcome(welcomeFrame->frame->payload);
    if (!welcome) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, welcome.error(), {}};
    }
    // Kept from here on, so that later failures still return the server's WELCOME to the caller.
    outcome.welcome = *welcome;

    if (auto sent =
            connection.send(VQP::MsgType::auth, buildAuth(key, *clientNonce, welcome->serverNonce));
        !sent)
        return {kExitConnection, "cannot send auth: " + sent.error(), outcome.welcome};
    auto authOk = awaitFrame(connection, VQP::MsgType::authOk, deadline, onUnexpected);
    if (!authOk || !authOk->frame) {
        auto [code, message] = missing("authOk", authOk);
        // At this point an authFail BYE answers our AUTH, so a plainer message replaces the
        // general one from missing().
        if (code == kExitRefused) message = "server refused our key (bye " + authOk->bye + ")";
        return {code, message, outcome.welcome};
    }
    if (!unexpected.empty()) {
        sendBye(connection, VQP::ByeReason::protocolErr);
        return {kExitProtocol, unexpected, outcome.welcome};
    }
    const VQP::Bytes& serverProof = authOk->frame->payload;
    // AUTH_OK alone is not enough: its payload must match the proof computed from the key and both
    // nonces. Without this test a server that does not know the key could simply claim success.
    if (!verifyServerProof(key, *clientNonce, welcome->serverNonce, serverProof)) {
        sendBye(connection, VQP::ByeReason::authFail);
        return {kExitBadProof,
                "server failed to prove it holds the key (authOk of " +
                    std::to_string(serverProof.size()) + "B does not match) — refusing it",
                outcome.welcome};
    }
    // The exit code is not set here; it keeps its default, kExitOk.
    outcome.message = "auth OK: server proved the key (width=" + std::to_string(welcome->width) +
                      " height=" + std::to_string(welcome->height) +
                      " fps=" + std::to_string(welcome->fps) + ")";
    return outcome;
}

PairOutcome pair(Connection& connection, std::string_view pin, Deadline deadline) {
    PairOutcome outcome;
    auto clientNonce = randomBytes(VQP::kNonceSize);
    if (!clientNonce) return {kExitConnection, "no random bytes for the nonce", {}, {}, ""};
    if (auto sent = connection.send(VQP::MsgType::pairReq, buildPairReq(pin, *clientNonce)); !sent)
        return {kExitConnection, "cannot send pairReq: " + sent.error(), {}, {}, ""};

    // The first PAIR_OK or PAIR_FAIL fills outcome, but the loop reads on for the server's BYE. So
    // ok and fail also record whether the answer has come, and a later frame is judged by them.
    for (;;) {
        Frame frame;
        auto status = connection.receive(frame, deadline);
        if (!status || *status != Connection::Status::frame) {
            // After an answer, a time-out or lost stream does not change the result: the exit code
            // stays kExitOk or kExitPairFailed and serverBye stays empty.
            if (outcome.ok || outcome.fail) return outcome;  // answer came, no BYE after it
            outcome.exitCode = kExitConnection;
            outcome.message = !status ? status.error()
                              : *status == Connection::Status::timeout
                                  ? "timed out waiting for the pairing answer"
                                  : "connection closed before the pairing answer";
            return outcome;
        }
        const auto type = frame.header.type;
        if (type == VQP::MsgType::bye) {
            outcome.serverBye = describeBye(frame.payload);
            // A BYE after an answer is the normal end and leaves the exit code alone; before one
            // it is a protocol error.
            if (!outcome.ok && !outcome.fail) {
                outcome.exitCode = kExitProtocol;
                outcome.message =
                    "server ended the pairing without an answer: bye " + outcome.serverBye;
            }
            return outcome;
        }
        // Refuses a second answer as well as foreign frame types: PAIR_OK followed by PAIR_FAIL
        // ends with kExitProtocol, although outcome.ok remains set. Callers should therefore go by
        // exitCode first.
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
    if (auto sent = connection.send(VQP::MsgType::ping, payload); !sent)
        return {kExitConnection, "cannot send ping: " + sent.error(), 0};
    auto awaited = awaitFrame(connection, VQP::MsgType::pong, deadline, other);
    if (!awaited || !awaited->frame) {
        auto [code, message] = missing("pong", awaited);
        return {code, message, 0};
    }
    const Frame& pong = *awaited->frame;
    // The form with four iterators also compares lengths, so a PONG that is cut short or has extra
    // bytes fails.
    if (!std::equal(pong.payload.begin(), pong.payload.end(), payload.begin(), payload.end())) {
        return {
            kExitProtocol,
            "pong payload " + hexEncode(pong.payload) + " differs from ping " + hexEncode(payload),
            pong.header.seq};
    }
    return {kExitOk,
            "pong seq=" + std::to_string(pong.header.seq) +
                " len=" + std::to_string(pong.payload.size()),
            pong.header.seq};
}

std::string goodbye(Connection& connection, Deadline deadline, const FrameHandler& other) {
    const uint8_t normal[1] = {static_cast<uint8_t>(VQP::ByeReason::normal)};
    std::string bye;
    // A BYE that cannot be sent leaves none to wait for; the connection closes all the same.
    if (connection.send(VQP::MsgType::bye, normal)) {
        Frame frame;
        for (;;) {
            // A time-out or a closed or broken stream means no BYE came.
            auto status = connection.receive(frame, deadline);
            // Not an error for the caller: bye stays "" and the connection is closed below.
            if (!status || *status != Connection::Status::frame) break;
            if (frame.header.type == VQP::MsgType::bye) {
                bye = describeBye(frame.payload);
                break;
            }
            // Frames already on their way when our BYE went out still reach the handler, so late
            // media is not lost.
            if (other) other(frame);
        }
    }
    connection.close();
    return bye;
}

}  // namespace VQClient
