/*
 * Puts OpenSSL's comparison, random and HMAC functions behind byte buffers, with proof running the
 * handshake message through hmacSha256. Failures are reported in two ways: randomNonce returns a
 * Failure, hmacSha256 an empty buffer.
 */
#include "server/Auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace Auth {

bool constantTimeEqual(VQP::ByteView a, VQP::ByteView b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal, and their pointers, which may be null, stay out of CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Expected<VQP::Bytes> randomNonce(size_t count) {
    VQP::Bytes out(count);
    if (count == 0) return out;
    const int rc = RAND_bytes(out.data(), static_cast<int>(count));
    // RAND_bytes reports success only with 1.
    if (rc != 1) return Failure{"SecRandomCopyBytes failed (" + std::to_string(rc) + ")"};
    return out;
}

VQP::Bytes hmacSha256(VQP::ByteView key, VQP::ByteView message) {
    // Sized for OpenSSL's largest digest, then cut to the length HMAC reports, 32 for SHA-256.
    VQP::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // An empty key or message still needs a valid pointer.
    static const unsigned char empty = 0;
    const unsigned char* keyData = key.empty() ? &empty : key.data();
    const unsigned char* msgData = message.empty() ? &empty : message.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), msgData, message.size(),
              out.data(), &length)) {
        return {};
    }
    out.resize(length);
    return out;
}

VQP::Bytes proof(VQP::ByteView key, std::string_view label, VQP::ByteView clientNonce,
                 VQP::ByteView serverNonce) {
    return hmacSha256(key, VQP::proofMessage(label, clientNonce, serverNonce));
}

}  // namespace Auth
