#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/Expected.h"

// The server's TLS identity: its certificate, the matching private key and any
// further chain certificates, owned together. Move-only; immutable once built.
class TLSIdentity {
public:
    // Takes ownership of all three; `chain` may be null.
    TLSIdentity(X509* certificate, EVP_PKEY* privateKey, STACK_OF(X509) * chain);

    X509* certificate() const { return cert_.get(); }
    EVP_PKEY* privateKey() const { return key_.get(); }
    const STACK_OF(X509) * chain() const { return chain_.get(); }

    // Installs certificate, key and chain into `ctx` and checks that the key
    // belongs to the certificate; fails with "TLS identity invalid (cert/key
    // mismatch?)" on any step (the key that does not match is the likely cause).
    Expected<void> applyTo(SSL_CTX* ctx) const;

private:
    struct FreeX509 {
        void operator()(X509* p) const { X509_free(p); }
    };
    struct FreeKey {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    struct FreeChain {
        void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    };

    std::unique_ptr<X509, FreeX509> cert_;
    std::unique_ptr<EVP_PKEY, FreeKey> key_;
    std::unique_ptr<STACK_OF(X509), FreeChain> chain_;
};
