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

    // false (with lastError) when the bytes could not be handed to TLS.
    bool send(VQP::MsgType type, VQP::ByteView payload, uint16_t flags = 0);
    // A frame with any raw type byte, for probing how the server treats unknown types.
    bool sendRawType(uint8_t rawType, VQP::ByteView payload);
    // Bytes exactly as given, not framed or numbered.
    bool sendBytes(VQP::ByteView bytes);

    enum class Status { frame, timeout, closed, error };
    // The next frame, or why there is none by the deadline. After `error` or `closed` the
    // connection is finished.
    Status receive(Frame& out, Deadline deadline);

    const std::string& lastError() const { return lastError_; }
    uint32_t lastSentSeq() const { return sendSeq_; }
    TLSStream& stream() { return *stream_; }
    void close() { stream_->close(); }

private:
    std::unique_ptr<TLSStream> stream_;
    std::FILE* frameLog_;  // null: do not print frames
    FrameReader reader_;
    uint32_t sendSeq_ = 0;
    std::chrono::milliseconds sendTimeout_{10000};
    std::string lastError_;
    bool finished_ = false;
};

}  // namespace VQClient
