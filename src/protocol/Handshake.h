#pragma once

// The handshake's sizes, labels and proof input, one definition for the
// server and the client. Computing the HMAC itself needs a crypto library and
// stays with each side.

#include <cstddef>
#include <string_view>

#include "protocol/Protocol.h"

namespace VQP {

// Mixed into the two MACs so a client proof can never pass as a server proof.
inline constexpr std::string_view kClientProofLabel = "vq2-auth";
inline constexpr std::string_view kServerProofLabel = "vq2-server";

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kKeySize = 32;    // the pre-shared key
inline constexpr size_t kProofSize = 32;  // HMAC-SHA-256
inline constexpr size_t kPinSize = 6;

// HELLO: at least this many bytes, the client nonce at kHelloNonceOffset.
inline constexpr size_t kHelloSize = 45;
inline constexpr size_t kHelloNonceOffset = 16;
// WELCOME: server nonce, width, height, fps (32 bits each), then 1.
inline constexpr size_t kWelcomeSize = kNonceSize + 3 * 4 + 1;
// PAIR_REQ: the PIN's characters, then the client nonce; at least this many bytes.
inline constexpr size_t kPairReqSize = kPinSize + kNonceSize;

// What both proofs are the HMAC-SHA-256 of, under the pre-shared key:
// label || clientNonce || serverNonce.
Bytes proofMessage(std::string_view label, ByteView clientNonce, ByteView serverNonce);

}  // namespace VQP
