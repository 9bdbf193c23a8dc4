/*
 * Parses the frame at the front of the unread bytes and moves consumed_ past it only when all of
 * it has arrived. A caller appends bytes, then calls next() until it yields nothing.
 */
#include "client/FrameReader.h"

namespace VQClient {

Expected<std::optional<Frame>> FrameReader::next() {
    VQP::ByteView rest(buffer_.data() + consumed_, buffer_.size() - consumed_);
    if (rest.size() < VQP::kHeaderSize) return std::optional<Frame>();
    auto parsed = VQP::parseHeader(rest);
    if (auto* error = std::get_if<VQP::DecodeError>(&parsed))
        return Failure{"parse err " + error->description()};
    const auto header = std::get<VQP::Header>(parsed);
    // Checked before waiting for the payload, so a huge length fails at once.
    if (header.length > kMaxPayload) {
        return Failure{"oversized payload type=" + std::string(VQP::name(header.type)) + " " +
                       std::to_string(header.length) + "B"};
    }
    if (rest.size() < VQP::kHeaderSize + header.length) return std::optional<Frame>();
    Frame frame{header, VQP::Bytes(rest.begin() + VQP::kHeaderSize,
                                   rest.begin() + VQP::kHeaderSize + header.length)};
    consumed_ += VQP::kHeaderSize + header.length;
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > (1u << 20)) {
        // Erasing shifts the unread tail down, so it waits until more than 1 MiB has been
        // consumed.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    return std::optional<Frame>(std::move(frame));
}

}  // namespace VQClient
