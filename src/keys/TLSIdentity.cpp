/*
 * Holds the OpenSSL objects of one identity and installs them into an SSL_CTX, stopping at the
 * first step that fails.
 */
#include "keys/TLSIdentity.h"

TLSIdentity::TLSIdentity(X509* certificate, EVP_PKEY* privateKey, STACK_OF(X509) * chain)
    : cert_(certificate), key_(privateKey), chain_(chain) {}

namespace {

Expected<void> invalid() {
    return Failure{"TLS identity invalid (cert/key mismatch?)"};
}

}  // namespace

Expected<void> TLSIdentity::applyTo(SSL_CTX* ctx) const {
    if (!ctx || !cert_ || !key_) return invalid();
    if (SSL_CTX_use_certificate(ctx, cert_.get()) != 1) return invalid();
    if (SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) return invalid();
    if (chain_) {
        for (int i = 0; i < sk_X509_num(chain_.get()); ++i) {
            // Chain certificates attach to the context's current certificate, so that one is set
            // first; add1 takes its own reference.
            if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain_.get(), i)) != 1) return invalid();
        }
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return invalid();
    return {};
}
