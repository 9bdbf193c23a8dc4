#pragma once

// Frames over a TLSStream: numbers what it sends (1, 2, ... like the server), cuts what it
// receives, and can print every received frame as one line.

#include <cstdio>
#include <memory>
#include <string>

#include "client/FrameReader.h"
#include "client/TLSStream.h"

namespace VQClient {

// "frame type=video flags=0x0002 seq=7 len=1234"
std::string describeFrame(const VQP::Header& header);

class Connection {
public:
    Connection(std::unique_ptr<TLSStream> stream, std::FILE* frameLog)
        : stream_(std::move(stream)), frameLog_(frameLog) {}

    // Sets how long a send may take before it is called a failure.
    void setSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }

    // Fails with why the bytes could not be handed to TLS.
    Expected<void> send(VQP::MsgType type, VQP::ByteView payload, uint16_t flags = 0);
    // A frame with any raw type byte, for probing how the server treats unknown types.
    Expected<void> sendRawType(uint8_t rawType, VQP::ByteView payload);
    // Bytes exactly as given, not framed or numbered.
    Expected<void> sendBytes(VQP::ByteView bytes);

    enum class Status { frame, timeout, closed };
    // The next frame, or that none came by the deadline or will come; fails with why the stream
    // broke. After a failure or `closed` the connection is finished.
    Expected<Status> receive(Frame& out, Deadline deadline);

    uint32_t lastSentSeq() const { return sendSeq_; }
    TLSStream& stream() { return *stream_; }
    void close() { stream_->close(); }

private:
    std::unique_ptr<TLSStream> stream_;
    std::FILE* frameLog_;  // null: do not print frames
    FrameReader reader_;
    uint32_t sendSeq_ = 0;
    std::chrono::milliseconds sendTimeout_{10000};
    bool finished_ = false;
};

}  // namespace VQClient
