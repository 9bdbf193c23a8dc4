#pragma once

// Wire protocol: frame codec, wire enums and byte readers/writers; the message
// types come from MessageCatalogue.h. Pure: bytes in, values out, no I/O, no
// state. Shared by server and client.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/MessageCatalogue.h"

namespace VQP {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr size_t kHeaderSize = 16;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kMagic[4] = {0x56, 0x51, 0x32, 0x00};  // "VQ2\0"
constexpr uint16_t kFlagKeyframe = 0x0002;

enum class ByeReason : uint8_t { normal = 1, authFail = 2, protocolErr = 3 };
enum class PairFailReason : uint8_t {
    noActivePIN = 1,
    wrongPIN = 2,
    tooManyAttempts = 3,
    expired = 4
};
enum class CursorShape : uint8_t {
    arrow = 0,
    iBeam = 1,
    crosshair = 2,
    pointingHand = 3,
    openHand = 4,
    closedHand = 5,
    resizeH = 6,
    resizeV = 7,
    resizeNESW = 8,
    resizeNWSE = 9,
    notAllowed = 10,
    wait = 11,
};
enum class RemoteCommand : uint8_t { lockScreen = 1, sleep = 2, screenSaver = 3 };

// Construction from a raw wire value; nothing for values outside the catalogue.
std::optional<MsgType> msgTypeFromRaw(uint8_t raw);
std::optional<PairFailReason> pairFailReasonFromRaw(uint8_t raw);
std::optional<CursorShape> cursorShapeFromRaw(uint8_t raw);
std::optional<RemoteCommand> remoteCommandFromRaw(uint8_t raw);

// Case names as printed in log lines ("clipboardImage", "protocolErr", ...).
std::string_view name(MsgType type);
std::string_view name(ByeReason reason);
std::string_view name(PairFailReason reason);
std::string_view name(CursorShape shape);
std::string_view name(RemoteCommand command);

struct Header {
    MsgType type;
    uint16_t flags;
    uint32_t seq;
    uint32_t length;
    bool operator==(const Header&) const = default;
};

struct DecodeError {
    enum class Kind { unknownType, magicMismatch, versionMismatch, truncated };
    Kind kind;
    uint8_t rawType = 0;  // only for unknownType
    // "unknownType(66)", "magicMismatch", "versionMismatch", "truncated"
    std::string description() const;
    bool operator==(const DecodeError&) const = default;
};

using ParseResult = std::variant<Header, DecodeError>;

// The whole frame (header + payload) in one allocation.
Bytes encodeFrame(MsgType type, uint32_t seq, ByteView payload, uint16_t flags = 0);
// Writes the header into the first kHeaderSize bytes of `frame`, whose
// payload already follows them; the length is what follows. `frame` must be
// at least kHeaderSize bytes long.
void writeHeader(Bytes& frame, MsgType type, uint32_t seq, uint16_t flags = 0);

// Reads the first 16 bytes; never looks at the payload.
ParseResult parseHeader(ByteView buffer);

// Readers: the caller guarantees offset..offset+width lies inside the buffer.
inline uint16_t u16BE(ByteView b, size_t offset) {
    return static_cast<uint16_t>((b[offset] << 8) | b[offset + 1]);
}
inline uint32_t u32BE(ByteView b, size_t offset) {
    return (uint32_t{b[offset]} << 24) | (uint32_t{b[offset + 1]} << 16) |
           (uint32_t{b[offset + 2]} << 8) | uint32_t{b[offset + 3]};
}
float f32LE(ByteView b, size_t offset);

inline void appendU16BE(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void appendU32BE(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void appendF32LE(Bytes& out, float v);

}  // namespace VQP
