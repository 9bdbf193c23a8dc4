#include "client/Connection.h"

#include <cinttypes>

namespace VQClient {

std::string describeFrame(const VQP::Header& h) {
    char line[128];
    std::snprintf(line, sizeof line, "frame type=%.*s flags=0x%04x seq=%" PRIu32 " len=%" PRIu32,
                  static_cast<int>(VQP::name(h.type).size()), VQP::name(h.type).data(), h.flags,
                  h.seq, h.length);
    return line;
}

bool Connection::send(VQP::MsgType type, VQP::ByteView payload, uint16_t flags) {
    ++sendSeq_;  // wraps like the server's counter
    return sendBytes(VQP::encodeFrame(type, sendSeq_, payload, flags));
}

bool Connection::sendRawType(uint8_t rawType, VQP::ByteView payload) {
    ++sendSeq_;
    VQP::Bytes frame = VQP::encodeFrame(VQP::MsgType::ping, sendSeq_, payload);
    frame[5] = rawType;
    return sendBytes(frame);
}

bool Connection::sendBytes(VQP::ByteView bytes) {
    std::string error = stream_->writeAll(bytes, Clock::now() + sendTimeout_);
    if (error.empty()) return true;
    lastError_ = error;
    return false;
}

Connection::Status Connection::receive(Frame& out, Deadline deadline) {
    for (;;) {
        if (finished_) return Status::closed;
        auto result = reader_.next();
        if (auto* frame = std::get_if<Frame>(&result)) {
            if (frameLog_) {
                std::string line = describeFrame(frame->header);
                // The shape is the whole message: print it with the frame.
                if (frame->header.type == VQP::MsgType::cursorShape && frame->payload.size() == 1) {
                    auto shape = VQP::cursorShapeFromRaw(frame->payload[0]);
                    line += " shape=" + std::string(shape ? VQP::name(*shape) : "unknown");
                }
                std::fprintf(frameLog_, "%s\n", line.c_str());
                std::fflush(frameLog_);
            }
            out = std::move(*frame);
            return Status::frame;
        }
        if (auto* error = std::get_if<FrameReader::Error>(&result)) {
            lastError_ = error->what;
            finished_ = true;
            return Status::error;
        }
        VQP::Bytes chunk;
        std::string error;
        switch (stream_->read(chunk, deadline, error)) {
            case TLSStream::ReadStatus::data:
                reader_.append(chunk);
                break;
            case TLSStream::ReadStatus::timeout:
                return Status::timeout;
            case TLSStream::ReadStatus::closed:
                finished_ = true;
                if (reader_.buffered() > 0) {
                    lastError_ = "stream ended inside a frame (" +
                                 std::to_string(reader_.buffered()) + "B left)";
                    return Status::error;
                }
                return Status::closed;
            case TLSStream::ReadStatus::error:
                lastError_ = error;
                finished_ = true;
                return Status::error;
        }
    }
}

}  // namespace VQClient
