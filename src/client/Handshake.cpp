/*
 * Builds the client's handshake and pairing payloads and turns the server's replies into structs,
 * or into a failure with one line of text. Nothing is kept between calls: the caller carries the
 * key and both nonces from step to step. The nonce given to buildHello must be the one later given
 * to buildAuth and verifyServerProof, together with the server nonce from parseWelcome. Both of
 * those go through proof() and differ only in the label, so one side's proof does not pass for the
 * other's.
 */
#include "client/Handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace VQClient {

// A count of 0 gives an empty result without calling OpenSSL.
std::optional<VQP::Bytes> randomBytes(size_t count) {
    VQP::Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return std::nullopt;
    return out;
}

VQP::Bytes hmacSha256(VQP::ByteView key, VQP::ByteView message) {
    // Sized for the largest digest OpenSSL has, then cut to the length HMAC reports, which is 32
    // for SHA-256.
    VQP::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         out.data(), &length);
    out.resize(length);
    return out;
}

VQP::Bytes proof(VQP::ByteView key, std::string_view label, VQP::ByteView clientNonce,
                 VQP::ByteView serverNonce) {
    return hmacSha256(key, VQP::proofMessage(label, clientNonce, serverNonce));
}

bool constantTimeEqual(VQP::ByteView a, VQP::ByteView b) {
    if (a.size() != b.size()) return false;
    // An empty view may have a null data pointer, so two empty inputs are answered before
    // CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

VQP::Bytes buildHello(VQP::ByteView clientNonce) {
    // The array is as long as the nonce offset, so the 13 letters are followed by zero bytes and
    // the nonce lands exactly at byte 16.
    static constexpr char kClientName[VQP::kHelloNonceOffset] = "velqor-client";
    VQP::Bytes out(kClientName, kClientName + sizeof kClientName);
    out.insert(out.end(), clientNonce.begin(), clientNonce.end());
    out.resize(VQP::kHelloSize, 0);
    return out;
}

Expected<Welcome> parseWelcome(VQP::ByteView p) {
    if (p.size() != VQP::kWelcomeSize) {
        return Expected<Welcome>::failure("welcome of " + std::to_string(p.size()) +
                                          "B, expected 29B");
    }
    // The exact size check above makes these fixed offsets valid: the nonce fills 0..15 and the
    // three numbers 16..27.
    Welcome w;
    w.serverNonce.assign(p.begin(), p.begin() + VQP::kNonceSize);
    w.width = VQP::u32BE(p, 16);
    w.height = VQP::u32BE(p, 20);
    w.fps = VQP::u32BE(p, 24);
    return w;
}

VQP::Bytes buildAuth(VQP::ByteView key, VQP::ByteView clientNonce, VQP::ByteView serverNonce) {
    return proof(key, VQP::kClientProofLabel, clientNonce, serverNonce);
}

bool verifyServerProof(VQP::ByteView key, VQP::ByteView clientNonce, VQP::ByteView serverNonce,
                       VQP::ByteView authOkPayload) {
    VQP::Bytes expected = proof(key, VQP::kServerProofLabel, clientNonce, serverNonce);
    return constantTimeEqual(expected, authOkPayload);
}

// The PIN is copied as given and its length is not checked here, so the caller must pass exactly
// six characters.
VQP::Bytes buildPairReq(std::string_view pin, VQP::ByteView clientNonce) {
    VQP::Bytes out(pin.begin(), pin.end());
    out.insert(out.end(), clientNonce.begin(), clientNonce.end());
    return out;
}

Expected<PairOk> parsePairOk(VQP::ByteView p) {
    using E = Expected<PairOk>;
    // Covers the fixed part and the host length byte: 32 + 16 + 1 = 49 bytes, so p[48] can be read
    // below.
    if (p.size() < VQP::kKeySize + VQP::kNonceSize + 1)
        return E::failure("pairOk too short for key+nonce");
    PairOk ok;
    ok.key.assign(p.begin(), p.begin() + VQP::kKeySize);
    ok.serverNonce.assign(p.begin() + VQP::kKeySize, p.begin() + VQP::kKeySize + VQP::kNonceSize);
    size_t at = VQP::kKeySize + VQP::kNonceSize;
    const size_t hostLength = p[at++];
    if (hostLength == 0) return E::failure("pairOk with an empty host");
    // The 2 is the port. With a 9-byte host, the host is at 49..57 and the port at 58..59, so at
    // least 60 bytes are needed.
    if (p.size() < at + hostLength + 2) return E::failure("pairOk truncated in host or port");
    ok.host.assign(p.begin() + at, p.begin() + at + hostLength);
    at += hostLength;
    ok.port = VQP::u16BE(p, at);
    at += 2;
    if (at == p.size()) return ok;  // no hardware address known to the server
    const size_t addressLength = p[at++];
    // The address must end the payload exactly: in the 60-byte example, a 17-character address
    // makes 60 + 1 + 17 = 78 bytes.
    if (p.size() != at + addressLength)
        return E::failure("pairOk MAC length does not match payload");
    ok.hardwareAddress = std::string(p.begin() + at, p.end());
    return ok;
}

std::string PairFail::describe() const {
    std::string name = reason ? std::string(VQP::name(*reason)) : "unknown";
    return name + " (" + std::to_string(raw) + ")";
}

Expected<PairFail> parsePairFail(VQP::ByteView p) {
    if (p.size() != 1) {
        return Expected<PairFail>::failure("pairFail of " + std::to_string(p.size()) +
                                           "B, expected 1B");
    }
    return PairFail{p[0], VQP::pairFailReasonFromRaw(p[0])};
}

std::string describeBye(VQP::ByteView p) {
    if (p.empty()) return "empty";
    std::string name = "unknown";
    // Only 1..3 are cast to the enum; other codes keep "unknown" and are still shown by number.
    if (p[0] >= 1 && p[0] <= 3) name = VQP::name(static_cast<VQP::ByeReason>(p[0]));
    return name + " (" + std::to_string(p[0]) + ")";
}

}  // namespace VQClient
