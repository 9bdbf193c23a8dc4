/*
 * Turns messages into frame bytes and back, and checks raw wire bytes before they become enum
 * values. encodeFrame places the payload and leaves the header to writeHeader, which can also
 * complete a frame built elsewhere; parseHeader reads the same layout back and resolves the type
 * through msgTypeFromRaw. Header integers are big-endian while the float helpers are
 * little-endian, and shifts build both, so the host's byte order does not matter. Values outside
 * the known sets come back as an empty optional, a DecodeError or "?".
 */
#include "protocol/Protocol.h"

#include <bit>
#include <cstring>

namespace VQP {

std::optional<MsgType> msgTypeFromRaw(uint8_t raw) {
    if (const MessageInfo* m = messageInfo(raw)) return m->type;
    return std::nullopt;
}

// The cast itself would accept a byte of any value, so the range test is what keeps undeclared
// reasons out. Its bounds repeat the enum's first and last values and must move with them.
std::optional<PairFailReason> pairFailReasonFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 4) return static_cast<PairFailReason>(raw);
    return std::nullopt;
}

std::optional<CursorShape> cursorShapeFromRaw(uint8_t raw) {
    // Zero is a real shape here (arrow), so an upper bound is enough: 11 gives wait, 12 gives
    // nothing.
    if (raw <= 11) return static_cast<CursorShape>(raw);
    return std::nullopt;
}

std::optional<RemoteCommand> remoteCommandFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 3) return static_cast<RemoteCommand>(raw);
    return std::nullopt;
}

std::string_view name(MsgType type) {
    const MessageInfo* m = messageInfo(type);
    return m ? m->name : "?";
}

std::string_view name(ByeReason reason) {
    // Without a default label, compilers that check enum switches can report a case that was
    // forgotten. The return after the switch serves values cast from undeclared numbers.
    switch (reason) {
        case ByeReason::normal:
            return "normal";
        case ByeReason::authFail:
            return "authFail";
        case ByeReason::protocolErr:
            return "protocolErr";
    }
    return "?";
}

std::string_view name(PairFailReason reason) {
    switch (reason) {
        case PairFailReason::noActivePIN:
            return "noActivePIN";
        case PairFailReason::wrongPIN:
            return "wrongPIN";
        case PairFailReason::tooManyAttempts:
            return "tooManyAttempts";
        case PairFailReason::expired:
            return "expired";
    }
    return "?";
}

std::string_view name(CursorShape shape) {
    switch (shape) {
        case CursorShape::arrow:
            return "arrow";
        case CursorShape::iBeam:
            return "iBeam";
        case CursorShape::crosshair:
            return "crosshair";
        case CursorShape::pointingHand:
            return "pointingHand";
        case CursorShape::openHand:
            return "openHand";
        case CursorShape::closedHand:
            return "closedHand";
        case CursorShape::resizeH:
            return "resizeH";
        case CursorShape::resizeV:
            return "resizeV";
        case CursorShape::resizeNESW:
            return "resizeNESW";
        case CursorShape::resizeNWSE:
            return "resizeNWSE";
        case CursorShape::notAllowed:
            return "notAllowed";
        case CursorShape::wait:
            return "wait";
    }
    return "?";
}

std::string_view name(RemoteCommand command) {
    switch (command) {
        case RemoteCommand::lockScreen:
            return "lockScreen";
        case RemoteCommand::sleep:
            return "sleep";
        case RemoteCommand::screenSaver:
            return "screenSaver";
    }
    return "?";
}

std::string DecodeError::description() const {
    switch (kind) {
        case Kind::unknownType:
            // to_string takes the byte as an integer, so 66 prints as "66" and not as a letter.
            return "unknownType(" + std::to_string(rawType) + ")";
        case Kind::magicMismatch:
            return "magicMismatch";
        case Kind::versionMismatch:
            return "versionMismatch";
        case Kind::truncated:
            return "truncated";
    }
    return "?";
}

void writeHeader(Bytes& frame, MsgType type, uint32_t seq, uint16_t flags) {
    // The subtraction is unsigned, so a frame shorter than the header would wrap to a huge length.
    // A 21-byte frame gives 5.
    const auto length = static_cast<uint32_t>(frame.size() - kHeaderSize);
    // Byte offsets are magic 0-3, version 4, type 5, flags 6-7, seq 8-11 and length 12-15;
    // parseHeader relies on the same ones. A length of 300 is stored as 00 00 01 2C.
    const uint8_t header[kHeaderSize] = {kMagic[0],
                                         kMagic[1],
                                         kMagic[2],
                                         kMagic[3],
                                         kVersion,
                                         static_cast<uint8_t>(type),
                                         static_cast<uint8_t>(flags >> 8),
                                         static_cast<uint8_t>(flags),
                                         static_cast<uint8_t>(seq >> 24),
                                         static_cast<uint8_t>(seq >> 16),
                                         static_cast<uint8_t>(seq >> 8),
                                         static_cast<uint8_t>(seq),
                                         static_cast<uint8_t>(length >> 24),
                                         static_cast<uint8_t>(length >> 16),
                                         static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length)};
    std::memcpy(frame.data(), header, kHeaderSize);
}

Bytes encodeFrame(MsgType type, uint32_t seq, ByteView payload, uint16_t flags) {
    Bytes frame(kHeaderSize + payload.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
    writeHeader(frame, type, seq, flags);
    return frame;
}

ParseResult parseHeader(ByteView b) {
    using Kind = DecodeError::Kind;
    // This test has to come first, since the checks below read fixed offsets up to byte 15.
    if (b.size() < kHeaderSize) return DecodeError{Kind::truncated};
    if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return DecodeError{Kind::magicMismatch};
    // The version is judged before the type, so a peer with another version gets versionMismatch
    // even if its type byte is unknown here.
    if (b[4] != kVersion) return DecodeError{Kind::versionMismatch};
    auto type = msgTypeFromRaw(b[5]);
    if (!type) return DecodeError{Kind::unknownType, b[5]};
    // The length is passed on as the peer announced it; the caller compares it with its limit and
    // with the bytes it holds.
    return Header{*type, u16BE(b, 6), u32BE(b, 8), u32BE(b, 12)};
}

float f32LE(ByteView b, size_t offset) {
    // Each byte is widened before shifting, because a byte of 0x80 or more moved up by 24 would
    // not fit a signed int. The bytes 00 00 80 3F become 0x3F800000, which is 1.0.
    uint32_t bits = uint32_t{b[offset]} | (uint32_t{b[offset + 1]} << 8) |
                    (uint32_t{b[offset + 2]} << 16) | (uint32_t{b[offset + 3]} << 24);
    return std::bit_cast<float>(bits);
}

void appendF32LE(Bytes& out, float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    // Lowest byte first, the order f32LE reads.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace VQP
