// The server's TLS identity read back from files that may be damaged. The
// first byte picks the file:
//   even: the PEM certificate, whose fingerprint the server shows users
//   odd:  the one-time PKCS#12 file the identity is imported from (passphrase
//         "vq2-fuzz"); an identity that comes out is installed into a TLS
//         context, as the server does at start-up.
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "keys/TLSCertManager.h"

namespace {

[[noreturn]] void fail(const char* what) {
    // Standard output: the runs close standard error to silence the log lines.
    std::printf("tls_identity: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

std::string workDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/vq-fuzz-tls-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp");
    workDir = dir;
    std::atexit([] { std::filesystem::remove_all(workDir); });
    ::setenv("XDG_DATA_HOME", dir, 1);
    TLSCertManager::ensureBaseDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> body(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        {
            std::ofstream out(TLSCertManager::certPath(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(body.data()),
                      static_cast<std::streamsize>(body.size()));
            if (!out) fail("cannot write the certificate file");
        }
        if (auto hex = TLSCertManager::certFingerprintHex()) {
            if (hex->size() != 64 ||
                hex->find_first_not_of("0123456789abcdef") != std::string::npos)
                fail("fingerprint is not 64 lower-case hex digits");
        }
        return 0;
    }
    if (auto identity = TLSCertManager::importPKCS12(body, "vq2-fuzz")) {
        if (!identity->certificate() || !identity->privateKey()) fail("identity without its parts");
        // A fresh context each time: the last identity must not vouch for this one.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) fail("SSL_CTX_new");
        const bool applied = identity->applyTo(ctx).ok();
        if (applied && X509_check_private_key(identity->certificate(), identity->privateKey()) != 1)
            fail("a key that does not match its certificate was installed");
        SSL_CTX_free(ctx);
    }
    return 0;
}
