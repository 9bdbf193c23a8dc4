#pragma once

// A TLS (>= 1.2) client connection over a non-blocking TCP socket, with deadlines on every
// wait. The server's certificate is self-signed, so it is not verified against a CA; its
// SHA-256 fingerprint is exposed for the user to compare, and a pinned fingerprint is enforced
// before any byte of the protocol is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Expected.h"
#include "protocol/Protocol.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace VQClient {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class TLSStream {
public:
    struct Options {
        std::string host;
        uint16_t port = 0;
        std::optional<VQP::Bytes> pinnedFingerprint;  // SHA-256 of the DER certificate
        std::chrono::milliseconds timeout{10000};     // for TCP connect + TLS handshake
    };
    static Expected<std::unique_ptr<TLSStream>> connect(const Options& options);

    TLSStream(const TLSStream&) = delete;
    TLSStream& operator=(const TLSStream&) = delete;
    ~TLSStream();

    const std::string& fingerprintHex() const { return fingerprintHex_; }
    std::string protocolName() const;                  // "TLSv1.3"
    const std::string& peer() const { return peer_; }  // "127.0.0.1:5901"

    // Hands every byte to TLS before the deadline, or fails with why not.
    Expected<void> writeAll(VQP::ByteView bytes, Deadline deadline);

    enum class ReadStatus { data, timeout, closed };
    // Appends what is available (up to 64 KiB), waiting at most until the deadline. `closed` is
    // the peer's close_notify or end of stream; a signal cuts the wait short as a timeout. Fails
    // with the TLS or poll error.
    Expected<ReadStatus> read(VQP::Bytes& out, Deadline deadline);

    // Sends close_notify (not waiting for the peer's) and closes the socket.
    void close();

private:
    TLSStream() = default;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string fingerprintHex_;
    std::string peer_;
};

}  // namespace VQClient
