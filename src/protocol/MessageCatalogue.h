#pragma once

// The message catalogue: one row a message type. The MsgType enum, the names
// in log lines, the server's payload limits and who may send what are all
// made from this list, so a new message is one new row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VQP {

// The largest payload the server reads of any type before authentication, and
// after it of every type whose row names no other limit.
inline constexpr uint32_t kDefaultPayloadLimit = 0x200000;  // 2 MiB

enum class Sender : uint8_t { client, server, both };

// When the server takes the message from a client; at any other time the
// session ends with BYE protocolErr.
enum class FromClient : uint8_t { never, anyTime, beforeAuth, afterAuth };

// X(type, number, payload limit after authentication, sender, from client)
// clang-format off
#define VQP_MESSAGE_CATALOGUE(X)                                                \
    X(hello,            0x01, kDefaultPayloadLimit,         client, anyTime)    \
    X(welcome,          0x02, kDefaultPayloadLimit,         server, never)      \
    X(auth,             0x03, kDefaultPayloadLimit,         client, anyTime)    \
    X(authOk,           0x04, kDefaultPayloadLimit,         server, never)      \
    X(pairReq,          0x05, kDefaultPayloadLimit,         client, beforeAuth) \
    X(pairOk,           0x06, kDefaultPayloadLimit,         server, never)      \
    X(pairFail,         0x07, kDefaultPayloadLimit,         server, never)      \
    X(videoCfg,         0x10, kDefaultPayloadLimit,         server, never)      \
    X(video,            0x11, kDefaultPayloadLimit,         server, never)      \
    X(reqKeyframe,      0x12, kDefaultPayloadLimit,         client, afterAuth)  \
    X(quality,          0x13, kDefaultPayloadLimit,         client, afterAuth)  \
    X(audioCfg,         0x14, kDefaultPayloadLimit,         server, never)      \
    X(audio,            0x15, kDefaultPayloadLimit,         server, never)      \
    X(pointer,          0x20, kDefaultPayloadLimit,         client, afterAuth)  \
    X(key,              0x21, kDefaultPayloadLimit,         client, afterAuth)  \
    X(textCommit,       0x22, kDefaultPayloadLimit,         client, afterAuth)  \
    X(cursorShape,      0x23, kDefaultPayloadLimit,         server, never)      \
    X(clipboardText,    0x24, 0x100000 /* 1 MiB */,         client, afterAuth)  \
    X(clipboardImage,   0x25, 0x800000 /* 8 MiB */,         client, afterAuth)  \
    X(fileTransfer,     0x26, 0x1000200 /* 16 MiB + 512 */, client, afterAuth)  \
    X(clipboardRequest, 0x27, kDefaultPayloadLimit,         client, afterAuth)  \
    X(clipboardPayload, 0x28, kDefaultPayloadLimit,         server, never)      \
    X(remoteCommand,    0x29, kDefaultPayloadLimit,         client, afterAuth)  \
    X(privacyMode,      0x2a, kDefaultPayloadLimit,         client, afterAuth)  \
    X(displaySelect,    0x2b, kDefaultPayloadLimit,         client, afterAuth)  \
    X(displayInfo,      0x2c, kDefaultPayloadLimit,         server, never)      \
    X(ping,             0x30, kDefaultPayloadLimit,         client, afterAuth)  \
    X(pong,             0x31, kDefaultPayloadLimit,         server, never)      \
    X(bye,              0xff, kDefaultPayloadLimit,         both,   anyTime)
// clang-format on

enum class MsgType : uint8_t {
#define VQP_ENUMERATOR(type, number, limit, sender, fromClient) type = number,
    VQP_MESSAGE_CATALOGUE(VQP_ENUMERATOR)
#undef VQP_ENUMERATOR
};

struct MessageInfo {
    MsgType type;
    std::string_view name;  // as in log lines: "clipboardImage"
    // The largest payload the server reads from an authenticated client;
    // longer is refused from the header alone.
    uint32_t payloadLimit;
    Sender sender;
    FromClient fromClient;
};

inline constexpr auto kMessages = std::to_array<MessageInfo>({
#define VQP_ROW(type, number, limit, sender, fromClient) \
    {MsgType::type, #type, limit, Sender::sender, FromClient::fromClient},
    VQP_MESSAGE_CATALOGUE(VQP_ROW)
#undef VQP_ROW
});

#undef VQP_MESSAGE_CATALOGUE

namespace detail {

inline constexpr uint8_t kNoRow = 0xff;
static_assert(kMessages.size() < kNoRow);

// The row of each wire value in kMessages, kNoRow for values outside the
// catalogue.
inline constexpr auto kRowOfNumber = [] {
    std::array<uint8_t, 256> rows{};
    rows.fill(kNoRow);
    for (size_t i = 0; i < kMessages.size(); ++i) {
        rows[static_cast<uint8_t>(kMessages[i].type)] = static_cast<uint8_t>(i);
    }
    return rows;
}();

// An enum takes two enumerators with one value without a word.
constexpr bool numbersUnique() {
    for (size_t i = 0; i < kMessages.size(); ++i) {
        if (kRowOfNumber[static_cast<uint8_t>(kMessages[i].type)] != i) return false;
    }
    return true;
}
static_assert(numbersUnique(), "two message types share a number");

constexpr bool sendersAgree() {
    for (const MessageInfo& m : kMessages) {
        if ((m.sender == Sender::server) != (m.fromClient == FromClient::never)) return false;
    }
    return true;
}
static_assert(sendersAgree(), "a client may send every message but the server-only ones");

}  // namespace detail

// The row of a wire value; null for values outside the catalogue.
constexpr const MessageInfo* messageInfo(uint8_t raw) {
    const uint8_t row = detail::kRowOfNumber[raw];
    return row == detail::kNoRow ? nullptr : &kMessages[row];
}
constexpr const MessageInfo* messageInfo(MsgType type) {
    return messageInfo(static_cast<uint8_t>(type));
}

// Whether the server takes `type` from a client in this state.
constexpr bool takenFromClient(MsgType type, bool authed) {
    const MessageInfo* m = messageInfo(type);
    if (!m) return false;
    switch (m->fromClient) {
        case FromClient::anyTime:
            return true;
        case FromClient::beforeAuth:
            return !authed;
        case FromClient::afterAuth:
            return authed;
        case FromClient::never:
            return false;
    }
    return false;
}

}  // namespace VQP
