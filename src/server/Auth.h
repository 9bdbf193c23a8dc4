#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Expected.h"
#include "protocol/Handshake.h"

// Authentication primitives shared by the handshake and PIN pairing.
// Stateless; safe on any thread.
namespace Auth {

// Different lengths compare unequal at once (lengths are not secret); equal
// lengths are compared over every byte without an early exit.
bool constantTimeEqual(VQP::ByteView a, VQP::ByteView b);

// `count` bytes from OpenSSL's CSPRNG, or "SecRandomCopyBytes failed (<its
// return code>)" when it reports a failure. No weaker fallback.
Expected<VQP::Bytes> randomNonce(size_t count);

// HMAC-SHA-256 (32 bytes) of `message` under `key`.
VQP::Bytes hmacSha256(VQP::ByteView key, VQP::ByteView message);

// HMAC-SHA-256(key, VQP::proofMessage(label, clientNonce, serverNonce)).
VQP::Bytes proof(VQP::ByteView key, std::string_view label, VQP::ByteView clientNonce,
                 VQP::ByteView serverNonce);

}  // namespace Auth
