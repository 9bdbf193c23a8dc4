#pragma once

// The client's side of the conversations with the server: pairing, authentication, ping and
// the orderly goodbye. Each returns an exit code and one line for the user; none prints.

#include <functional>
#include <optional>
#include <string>

#include "client/Connection.h"
#include "client/Handshake.h"

namespace VQClient {

// Process exit statuses of velqor-client.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,       // bad command line, unreadable key file, unwritable output
    kExitConnection = 2,  // cannot connect, TLS failure, fingerprint mismatch, time-out, drop
    kExitRefused = 3,     // the server refused our key (BYE authFail)
    kExitBadProof = 4,    // the server could not prove it holds the key
    kExitPairFailed = 5,  // PAIR_FAIL
    kExitProtocol = 6,    // the server broke the protocol or ended the session with an error
};

// Called with frames that arrive while a conversation waits for a particular answer
// (media after AUTH_OK, for example).
using FrameHandler = std::function<void(const Frame&)>;

struct AuthOutcome {
    int exitCode = kExitOk;
    std::string message;
    Welcome welcome;
};
// HELLO, WELCOME, AUTH, AUTH_OK with the server's proof checked. On a server that cannot
// prove the key, sends BYE authFail and closes.
AuthOutcome authenticate(Connection& connection, VQP::ByteView key, Deadline deadline);

struct PairOutcome {
    int exitCode = kExitOk;
    std::string message;
    std::optional<PairOk> ok;
    std::optional<PairFail> fail;
    std::string serverBye;  // the BYE that ended the pairing connection, "" when none came
};
PairOutcome pair(Connection& connection, std::string_view pin, Deadline deadline);

struct PingOutcome {
    int exitCode = kExitOk;
    std::string message;
    uint32_t pongSeq = 0;
};
// Sends PING with `payload` and waits for the PONG, which must carry the payload back.
PingOutcome ping(Connection& connection, VQP::ByteView payload, Deadline deadline,
                 const FrameHandler& other);

// Sends BYE normal and reads until the server's BYE or the end of the stream. Returns the
// server's BYE description ("normal (1)"), or "" when none arrived.
std::string goodbye(Connection& connection, Deadline deadline, const FrameHandler& other);

// What ended a wait: the frame asked for, or the server's BYE instead.
struct Awaited {
    std::optional<Frame> frame;  // nothing: the server said BYE
    std::string bye;             // that BYE's description
};

// Reads frames until one of `type` arrives, giving every other frame to `other`. A BYE ends
// the wait too. Fails with why no frame can come: "timed out", the stream closed or broke.
Expected<Awaited> awaitFrame(Connection& connection, VQP::MsgType type, Deadline deadline,
                             const FrameHandler& other);

}  // namespace VQClient
