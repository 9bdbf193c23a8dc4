/*
 * Keeps a PEM certificate and key on disk and turns them into a loaded TLS identity.
 * ensureIdentity prepares the folder, has an openssl child create the pair if needed, then has a
 * second child pack both files into a temporary PKCS#12 file, which importPKCS12 parses in memory.
 * certFingerprintHex stands apart: it reads the certificate file directly and needs neither the
 * key nor a child process.
 */
#include "keys/TLSCertManager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/Hex.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "keys/Base64.h"
#include "keys/FileRead.h"
#include "keys/Utf8.h"

namespace TLSCertManager {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kPemMode = 0600;
// Fixed prefix of the one-time PKCS#12 passphrase.
constexpr const char* kPassphrasePrefix = "vq2-";
constexpr const char* kPassphraseVariable = "VQ2_P12_PWD";
constexpr const char* kFriendlyName = "VelqorServer";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Deletes a file when the scope ends, whichever way it ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() { ::unlink(path_.c_str()); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::string path_;
};

// Overwrites a secret before its memory is released.
class Wipe {
public:
    // Holds a reference, so the string must be declared before its guard and outlive it. The
    // destructor clears the buffer the string has at that moment, not copies made from it.
    explicit Wipe(std::string& secret) : secret_(secret) {}
    ~Wipe() { OPENSSL_cleanse(secret_.data(), secret_.size()); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    std::string& secret_;
};

}  // namespace

std::string baseDir() {
    return Paths::supportDirectory();
}
std::string certPath() {
    return baseDir() + "/server-cert.pem";
}
std::string keyPath() {
    return baseDir() + "/server-key.pem";
}

void ensureBaseDir() {
    const std::string dir = baseDir();
    if (exists(dir)) {
        (void)::chmod(dir.c_str(), kFolderMode);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    // mkdir applies 0700 from the moment the folder appears, but the umask can still take bits
    // away; the chmod then sets the exact mode. Parents created above get default permissions.
    if (::mkdir(dir.c_str(), kFolderMode) == 0) (void)::chmod(dir.c_str(), kFolderMode);
}

Expected<void> generateSelfSigned() {
    const std::string key = keyPath();
    const std::string cert = certPath();
    // With -nodes the key is stored unencrypted, so the later pkcs12 export can read it without a
    // passphrase prompt, which the child could not answer with its input on /dev/null.
    const int32_t status =
        runOpenssl({"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout", key, "-out", cert,
                    "-days", "3650", "-subj", "/CN=VelqorServer"});
    if (status != 0) return Failure{"TLS cert openssl req failed"};
    (void)::chmod(key.c_str(), kPemMode);
    (void)::chmod(cert.c_str(), kPemMode);
    vqLog("TLS cert generated at " + cert);
    return {};
}

Expected<std::string> randomUUIDString() {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return Failure{"random generator failed"};
    // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B, so the third group starts
    // with 4. The next line likewise turns 0xFF into 0xBF, limiting the fourth group's first digit
    // to 8, 9, A or B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(text, 36);
}

Expected<TLSIdentity> importPKCS12(std::span<const uint8_t> der, const std::string& passphrase) {
    // ERR_get_error returns the oldest queued error, so leftovers from earlier calls on this
    // thread must go first or they would be reported as this import's status.
    ERR_clear_error();
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = p12 && PKCS12_parse(p12, passphrase.c_str(), &key, &cert, &chain) == 1;
    PKCS12_free(p12);
    if (!parsed) {
        // The library's packed error code stands in for the import status.
        const unsigned long err = ERR_get_error();
        ERR_clear_error();
        return Failure{"TLS PKCS12Import failed status=" +
                       std::to_string(err != 0 ? static_cast<long long>(err) : -1LL)};
    }
    // Takes ownership before the null check, so that a certificate or key that came alone is still
    // freed on the early return.
    TLSIdentity identity(cert, key, chain);
    if (!cert || !key) {
        // The parser pairs the certificate with the key itself; a file without
        // both holds no identity.
        return Failure{"TLS PKCS12Import failed status=0"};
    }
    return identity;
}

Expected<TLSIdentity> loadIdentityViaP12() {
    // The passphrase and the file name use separate UUIDs: the name is visible in the temporary
    // folder and must not give the passphrase away.
    Expected<std::string> passId = randomUUIDString();
    if (!passId) return Failure{"TLS p12 export failed: " + passId.error()};
    Expected<std::string> fileId = randomUUIDString();
    if (!fileId) return Failure{"TLS p12 export failed: " + fileId.error()};
    std::string passphrase = kPassphrasePrefix + *passId;
    Wipe wipePassphrase(passphrase);
    const std::string tmpPath = Paths::temporaryDirectory() + "vq2-" + *fileId + ".p12";
    // Set up before openssl runs, so a partial file left by a failed export is removed too; if
    // none was created, unlink fails harmlessly.
    RemoveOnExit removeTmp(tmpPath);

    Env env{{kPassphraseVariable, passphrase}};
    // The argument list, which other processes may be able to see, carries only the variable's
    // name; the passphrase itself travels in the child's environment.
    const int32_t status =
        runOpenssl({"pkcs12", "-export", "-inkey", keyPath(), "-in", certPath(), "-out", tmpPath,
                    "-passout", std::string("env:") + kPassphraseVariable, "-name", kFriendlyName},
                   env);
    // The map holds its own copy of the passphrase, which wipePassphrase does not reach.
    OPENSSL_cleanse(env.begin()->second.data(), env.begin()->second.size());
    if (status != 0) return Failure{"TLS p12 export failed"};
    Expected<std::string> der = readWholeFile(tmpPath);
    if (!der) return Failure{"TLS p12 file missing"};
    return importPKCS12(std::span(reinterpret_cast<const uint8_t*>(der->data()), der->size()),
                        passphrase);
}

Expected<TLSIdentity> ensureIdentity() {
    ensureBaseDir();
    if (!exists(certPath()) || !exists(keyPath())) {
        // The load below reports what a missing pair does to it.
        if (auto generated = generateSelfSigned(); !generated) vqLog(generated.error());
    }
    return loadIdentityViaP12();
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hexEncode(std::span<const uint8_t>(digest, length));
}

std::optional<std::string> certFingerprintHex() {
    Expected<std::string> text = readWholeFile(certPath());
    if (!text || !Utf8::decode(*text)) return std::nullopt;
    std::string body;
    size_t start = 0;
    // The <= lets a last line without a newline end the loop: end becomes the size and start one
    // more. For "A\n" the second pass sees an empty line at 2, then start is 3 and the loop stops.
    while (start <= text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        if (!line.empty() && !line.starts_with("-----")) body += line;
        start = end + 1;
    }
    std::optional<std::vector<uint8_t>> der = decodeBase64Strict(body);
    // No bytes at all is no certificate, not the fingerprint of an empty one.
    if (!der || der->empty()) return std::nullopt;
    return sha256Hex(*der);
}

}  // namespace TLSCertManager
