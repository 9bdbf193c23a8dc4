/*
 * Opens a TCP connection, runs the TLS handshake over it and then moves bytes through OpenSSL
 * without blocking in it. The handshake, writeAll() and read() share one pattern: try the OpenSSL
 * call, and if it wants the socket readable or writable, wait in waitFor() and try the same call
 * again. connect() hands out a stream only after the handshake and any fingerprint check have
 * succeeded. After close() the object remains usable but reports itself closed.
 */
#include "client/TLSStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/Hex.h"

namespace VQClient {

namespace {

enum class Wait { ready, timeout, interrupted, error };

// Polls until the socket has an event or the deadline passes. A hang-up or socket error also
// counts as ready, so the caller's next socket or TLS call is what finds the real cause. Signals
// are reported rather than swallowed, because callers treat them differently.
Wait waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than one millisecond left rounds down to 0 and counts as a timeout; a deadline
        // already past never reaches poll().
        if (left <= 0) return Wait::timeout;
        pollfd p{fd, events, 0};
        // The cap keeps a distant deadline within poll()'s int argument; the loop simply polls
        // again after 60 seconds.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return (p.revents & POLLNVAL) ? Wait::error : Wait::ready;
        if (n == 0) continue;  // loop re-checks the deadline
        if (errno == EINTR) return Wait::interrupted;
        return Wait::error;
    }
}

// Reports the oldest queued OpenSSL error and drops the rest. With an empty queue the cause lies
// in errno, so call this before anything that could overwrite errno.
std::string sslErrorText() {
    unsigned long code = ERR_get_error();
    if (code == 0) return errno ? std::strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Connects to one resolved address, waiting until the deadline: the socket, or why not.
Expected<int> connectOne(const addrinfo* ai, Deadline deadline) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return Failure{std::string("socket: ") + std::strerror(errno)};
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being
    // made.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        // The message is built before the socket is closed, as closing may change errno.
        Failure failure{std::string("connect: ") + std::strerror(errno)};
        ::close(fd);
        return failure;
    }
    for (;;) {
        Wait w = waitFor(fd, POLLOUT, deadline);
        if (w == Wait::interrupted) continue;
        if (w != Wait::ready) {
            ::close(fd);
            return Failure{w == Wait::timeout ? "connect: timed out" : "connect: poll failed"};
        }
        break;
    }
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    if (soError != 0) {
        ::close(fd);
        return Failure{std::string("connect: ") + std::strerror(soError)};
    }
    // Turns off Nagle's algorithm, so small messages are not held back waiting for earlier data to
    // be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// IPv6 addresses get brackets to keep their colons apart from the port, as in "[::1]:5901". If the
// conversion fails, the "?" stays.
std::string addressText(const addrinfo* ai, uint16_t port) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (ai->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                  sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
              sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

bool isNumericHost(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

Expected<std::unique_ptr<TLSStream>> TLSStream::connect(const Options& options) {
    using E = Expected<std::unique_ptr<TLSStream>>;
    // One deadline covers all address attempts and the handshake together; time spent resolving
    // the name uses it up too.
    const Deadline deadline = Clock::now() + options.timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(options.port);
    if (int rc = ::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &list); rc != 0)
        return E::failure("cannot resolve " + options.host + ": " + gai_strerror(rc));

    // Created before there is a socket, so that each early return below releases whatever has been
    // acquired so far through the destructor.
    std::unique_ptr<TLSStream> stream(new TLSStream());
    // The last address's failure is the one reported.
    std::string error = "no address for " + options.host;
    for (const addrinfo* ai = list; ai && stream->fd_ < 0; ai = ai->ai_next) {
        if (auto fd = connectOne(ai, deadline)) {
            stream->fd_ = *fd;
            stream->peer_ = addressText(ai, options.port);
        } else {
            error = fd.error();
        }
    }
    ::freeaddrinfo(list);
    if (stream->fd_ < 0) return E::failure(options.host + ":" + service + ": " + error);

    stream->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!stream->ctx_ || SSL_CTX_set_min_proto_version(stream->ctx_, TLS1_2_VERSION) != 1)
        return E::failure("TLS setup failed: " + sslErrorText());
    // The server ends sessions with close_notify; a peer that just drops the socket is also
    // reported as closed, with no OpenSSL error text to show.
    SSL_CTX_set_options(stream->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Self-signed server: trust is decided by the fingerprint below, not by a CA chain.
    SSL_CTX_set_verify(stream->ctx_, SSL_VERIFY_NONE, nullptr);
    stream->ssl_ = SSL_new(stream->ctx_);
    // SSL_set_fd() does not pass ownership of the socket: SSL_free() leaves it open and close()
    // closes it separately.
    if (!stream->ssl_ || SSL_set_fd(stream->ssl_, stream->fd_) != 1)
        return E::failure("TLS setup failed: " + sslErrorText());
    // The server name extension carries DNS names only, so it is left out for an IP address.
    if (!isNumericHost(options.host)) SSL_set_tlsext_host_name(stream->ssl_, options.host.c_str());

    for (;;) {
        // SSL_get_error() also looks at this thread's error queue, so a leftover entry could make
        // a mere wait look like a failure.
        ERR_clear_error();
        int rc = SSL_connect(stream->ssl_);
        if (rc == 1) break;
        int why = SSL_get_error(stream->ssl_, rc);
        short events = why == SSL_ERROR_WANT_READ    ? POLLIN
                       : why == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0)
            return E::failure("TLS handshake with " + stream->peer_ + " failed: " + sslErrorText());
        // An interrupted wait matches neither check below, so the handshake goes on under the same
        // deadline.
        Wait w = waitFor(stream->fd_, events, deadline);
        if (w == Wait::timeout)
            return E::failure("TLS handshake with " + stream->peer_ + " timed out");
        if (w == Wait::error) return E::failure("TLS handshake: poll failed");
    }

    // This call adds a reference, which X509_free() gives back before the digest result is
    // checked, so no path leaks it.
    X509* certificate = SSL_get1_peer_certificate(stream->ssl_);
    if (!certificate) return E::failure("server sent no certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The digest covers the whole DER certificate, so a reissued certificate has a new fingerprint
    // even with the same key.
    const bool digested = X509_digest(certificate, EVP_sha256(), digest, &digestLength) == 1;
    X509_free(certificate);
    if (!digested) return E::failure("cannot fingerprint the server certificate");
    stream->fingerprintHex_ = hexEncode(VQP::ByteView(digest, digestLength));
    // The comparison includes the length, so a pin that is not 32 bytes long never matches.
    // Without a pin any certificate passes, and the caller can read fingerprintHex().
    if (options.pinnedFingerprint &&
        VQP::Bytes(digest, digest + digestLength) != *options.pinnedFingerprint) {
        return E::failure("server certificate sha256=" + stream->fingerprintHex_ +
                          " does not match the pinned " + hexEncode(*options.pinnedFingerprint) +
                          " — refusing the server");
    }
    return stream;
}

TLSStream::~TLSStream() {
    close();
    if (ctx_) SSL_CTX_free(ctx_);
}

std::string TLSStream::protocolName() const {
    return ssl_ ? SSL_get_version(ssl_) : "none";
}

// After a failure part of the data may already have been sent, so the same message cannot simply
// be sent again on this connection. Empty input succeeds at once. A signal does not stop the
// write.
Expected<void> TLSStream::writeAll(VQP::ByteView bytes, Deadline deadline) {
    if (!ssl_) return Failure{"connection closed"};
    size_t done = 0;
    while (done < bytes.size()) {
        size_t written = 0;
        ERR_clear_error();
        // OpenSSL expects a retry after a wait to repeat the same arguments; this holds because
        // done moves only on success.
        int rc = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written);
        if (rc == 1) {
            done += written;
            continue;
        }
        int why = SSL_get_error(ssl_, rc);
        short events = why == SSL_ERROR_WANT_READ    ? POLLIN
                       : why == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0) return Failure{"send failed: " + sslErrorText()};
        Wait w = waitFor(fd_, events, deadline);
        if (w == Wait::timeout) return Failure{"send timed out"};
        if (w == Wait::error) return Failure{"send: poll failed"};
    }
    return {};
}

// Tries OpenSSL before polling, because decrypted data may already be held there while the socket
// itself shows nothing to read. Available data is therefore returned even when the deadline has
// passed.
Expected<TLSStream::ReadStatus> TLSStream::read(VQP::Bytes& out, Deadline deadline) {
    if (!ssl_) return ReadStatus::closed;
    unsigned char chunk[65536];
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        // Cleared so that the end-of-stream test below cannot be misled by an older error.
        errno = 0;
        int rc = SSL_read_ex(ssl_, chunk, sizeof chunk, &got);
        if (rc == 1) {
            out.insert(out.end(), chunk, chunk + got);
            return ReadStatus::data;
        }
        int why = SSL_get_error(ssl_, rc);
        if (why == SSL_ERROR_ZERO_RETURN) return ReadStatus::closed;
        if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)
            return ReadStatus::closed;
        short events = why == SSL_ERROR_WANT_READ    ? POLLIN
                       : why == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0) return Failure{"receive failed: " + sslErrorText()};
        Wait w = waitFor(fd_, events, deadline);
        // Unlike writeAll(), returns on a signal, so that the caller can check whether it was
        // asked to stop.
        if (w == Wait::timeout || w == Wait::interrupted) return ReadStatus::timeout;
        if (w == Wait::error) return Failure{"receive: poll failed"};
    }
}

// The TLS session goes first because close_notify is written through the socket. Resetting both
// members makes a second call, such as the destructor's, do nothing; ctx_ stays until the
// destructor.
void TLSStream::close() {
    if (ssl_) {
        SSL_shutdown(ssl_);  // non-blocking: queues close_notify, does not wait for the reply
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace VQClient
