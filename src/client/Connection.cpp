/*
 * Turns messages into numbered frames on a TLS stream and the incoming bytes back into frames.
 * Sending encodes a frame with the next sequence number and writes it under a time limit.
 * Receiving moves chunks from the stream into reader_ until a whole frame comes out, the deadline
 * passes or the stream ends, and finished_ makes that end final.
 */
#include "client/Connection.h"

#include <cinttypes>

namespace VQClient {

// The name is passed with its length, so it need not end in a zero byte. A line looks like "frame
// type=ping flags=0x0000 seq=7 len=8".
std::string describeFrame(const VQP::Header& h) {
    char line[128];
    std::snprintf(line, sizeof line, "frame type=%.*s flags=0x%04x seq=%" PRIu32 " len=%" PRIu32,
                  static_cast<int>(VQP::name(h.type).size()), VQP::name(h.type).data(), h.flags,
                  h.seq, h.length);
    return line;
}

Expected<void> Connection::send(VQP::MsgType type, VQP::ByteView payload, uint16_t flags) {
    ++sendSeq_;  // wraps like the server's counter
    return sendBytes(VQP::encodeFrame(type, sendSeq_, payload, flags));
}

// The encoder takes a MsgType, so the frame is built as a ping and its type byte, at offset 5 of
// the header, is then overwritten. This depends on that header layout.
Expected<void> Connection::sendRawType(uint8_t rawType, VQP::ByteView payload) {
    ++sendSeq_;
    VQP::Bytes frame = VQP::encodeFrame(VQP::MsgType::ping, sendSeq_, payload);
    frame[5] = rawType;
    return sendBytes(frame);
}

// Leaves the sequence number alone, so the next framed message continues from the last one. The
// time limit starts anew with each call.
Expected<void> Connection::sendBytes(VQP::ByteView bytes) {
    return stream_->writeAll(bytes, Clock::now() + sendTimeout_);
}

// Frames already buffered are returned even when the deadline has passed. After a timeout the
// bytes of a partial frame stay in reader_, and a later call carries on from there.
Expected<Connection::Status> Connection::receive(Frame& out, Deadline deadline) {
    for (;;) {
        if (finished_) return Status::closed;
        auto next = reader_.next();
        if (!next) {
            // A stream that failed to parse is not read again: this call returns the error, later
            // ones return closed.
            finished_ = true;
            return Failure{next.error()};
        }
        if (std::optional<Frame>& frame = *next) {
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
            // Moved out after logging, which still needs the header and payload.
            out = std::move(*frame);
            return Status::frame;
        }
        VQP::Bytes chunk;
        auto read = stream_->read(chunk, deadline);
        if (!read) {
            finished_ = true;
            return Failure{read.error()};
        }
        switch (*read) {
            case TLSStream::ReadStatus::data:
                reader_.append(chunk);
                break;
            case TLSStream::ReadStatus::timeout:
                return Status::timeout;
            case TLSStream::ReadStatus::closed:
                finished_ = true;
                // Bytes left over mean the stream was cut inside a frame, which is reported as an
                // error and not as an ordinary close.
                if (reader_.buffered() > 0) {
                    return Failure{"stream ended inside a frame (" +
                                   std::to_string(reader_.buffered()) + "B left)"};
                }
                return Status::closed;
        }
    }
}

}  // namespace VQClient
