#pragma once

// Handshake and pairing messages as the client builds and reads them. Pure functions over
// bytes (plus OpenSSL for HMAC and random bytes); the network side is in Session.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Expected.h"
#include "protocol/Handshake.h"

namespace VQClient {

// Bytes from OpenSSL's CSPRNG; nothing when it fails (never a weaker fallback).
std::optional<VQP::Bytes> randomBytes(size_t count);

VQP::Bytes hmacSha256(VQP::ByteView key, VQP::ByteView message);

// HMAC-SHA-256(key, VQP::proofMessage(label, clientNonce, serverNonce)).
VQP::Bytes proof(VQP::ByteView key, std::string_view label, VQP::ByteView clientNonce,
                 VQP::ByteView serverNonce);

// Length check, then a comparison that looks at every byte whatever it finds.
bool constantTimeEqual(VQP::ByteView a, VQP::ByteView b);

// HELLO: 16 bytes naming the client (the server does not read them), the nonce at 16..31,
// then 13 zero bytes to reach the 45 bytes the server requires.
VQP::Bytes buildHello(VQP::ByteView clientNonce);

struct Welcome {
    VQP::Bytes serverNonce;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};
Expected<Welcome> parseWelcome(VQP::ByteView payload);

// The 32-byte AUTH payload.
VQP::Bytes buildAuth(VQP::ByteView key, VQP::ByteView clientNonce, VQP::ByteView serverNonce);

// True when AUTH_OK carries exactly the server proof this key gives for these nonces.
bool verifyServerProof(VQP::ByteView key, VQP::ByteView clientNonce, VQP::ByteView serverNonce,
                       VQP::ByteView authOkPayload);

// PAIR_REQ: the six PIN characters then the client nonce (22 bytes).
VQP::Bytes buildPairReq(std::string_view pin, VQP::ByteView clientNonce);

struct PairOk {
    VQP::Bytes key;
    VQP::Bytes serverNonce;
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> hardwareAddress;
};
Expected<PairOk> parsePairOk(VQP::ByteView payload);

// PAIR_FAIL carries one reason byte; the raw value is kept for codes this build does not know.
struct PairFail {
    uint8_t raw = 0;
    std::optional<VQP::PairFailReason> reason;
    std::string describe() const;  // "wrongPIN (2)", "unknown (9)"
};
Expected<PairFail> parsePairFail(VQP::ByteView payload);

// "normal (1)", "unknown (7)", "empty" for a BYE payload.
std::string describeBye(VQP::ByteView payload);

}  // namespace VQClient
