#pragma once

// Cuts the received byte stream into frames: bytes go in as they arrive, whole frames come out.

#include <optional>
#include <string>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

struct Frame {
    VQP::Header header;
    VQP::Bytes payload;
};

class FrameReader {
public:
    // The server's largest messages are keyframes; this bound only stops a corrupt length from
    // making the client buffer without end.
    static constexpr uint32_t kMaxPayload = 64u << 20;

    void append(VQP::ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // The next complete frame, nothing while more bytes are needed, or why the stream cannot be
    // cut (after which it is unusable).
    Expected<std::optional<Frame>> next();
    size_t buffered() const { return buffer_.size() - consumed_; }

private:
    VQP::Bytes buffer_;
    size_t consumed_ = 0;  // compacted lazily so cutting many small frames stays linear
};

}  // namespace VQClient
