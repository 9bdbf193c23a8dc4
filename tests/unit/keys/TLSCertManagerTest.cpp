#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <set>

#include "KeysTestSupport.h"
#include "keys/Base64.h"
#include "keys/TLSCertManager.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

std::vector<std::string> p12Leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.starts_with("vq2-") && name.ends_with(".p12")) names.push_back(name);
    }
    return names;
}

// SHA-256 of the certificate's DER form as computed by the openssl and
// coreutils tools, for comparison.
std::string fingerprintByTools(const std::string& certPath) {
    const std::string cmd = "openssl x509 -outform DER -in '" + certPath + "' | sha256sum";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[128] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::string(buf, n).substr(0, 64);
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A full TLS handshake between a server using `identity` and a client that
// trusts only that certificate, over an in-memory BIO pair, then one record
// each way. Returns an empty string on success, else what went wrong.
std::string handshakeWith(const TLSIdentity& identity) {
    CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(serverCtx.get(), TLS1_2_VERSION);
    if (!identity.applyTo(serverCtx.get())) return "applyTo failed";
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), identity.certificate());
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);

    SslPtr server(SSL_new(serverCtx.get()));
    SslPtr client(SSL_new(clientCtx.get()));
    BIO* serverBio = nullptr;
    BIO* clientBio = nullptr;
    if (BIO_new_bio_pair(&serverBio, 0, &clientBio, 0) != 1) return "bio pair";
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());

    bool serverDone = false;
    bool clientDone = false;
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
        for (auto [ssl, done] :
             {std::pair{client.get(), &clientDone}, std::pair{server.get(), &serverDone}}) {
            if (*done) continue;
            const int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                *done = true;
            } else {
                const int err = SSL_get_error(ssl, rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    char text[256];
                    ERR_error_string_n(ERR_get_error(), text, sizeof text);
                    return std::string("handshake failed: ") + text;
                }
            }
        }
    }
    if (!serverDone || !clientDone) return "handshake did not finish";
    if (SSL_get_verify_result(client.get()) != X509_V_OK) return "peer not verified";
    X509* peer = SSL_get1_peer_certificate(client.get());
    const bool samePeer = peer && X509_cmp(peer, identity.certificate()) == 0;
    X509_free(peer);
    if (!samePeer) return "client saw another certificate";

    char buf[8] = {};
    if (SSL_write(client.get(), "ping", 4) != 4) return "client write";
    if (SSL_read(server.get(), buf, sizeof buf) != 4 || std::string(buf, 4) != "ping")
        return "server read";
    if (SSL_write(server.get(), "pong", 4) != 4) return "server write";
    if (SSL_read(client.get(), buf, sizeof buf) != 4 || std::string(buf, 4) != "pong")
        return "client read";
    return {};
}

EVP_PKEY* readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

X509* readCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

std::vector<uint8_t> makeP12(const char* pass, EVP_PKEY* key, X509* cert, X509* extra) {
    STACK_OF(X509)* ca = nullptr;
    if (extra) {
        ca = sk_X509_new_null();
        sk_X509_push(ca, extra);
    }
    PKCS12* p12 = PKCS12_create(pass, "VelqorServer", key, cert, ca, 0, 0, 0, 0, 0);
    sk_X509_free(ca);
    std::vector<uint8_t> der;
    if (!p12) return der;
    unsigned char* out = nullptr;
    const int len = i2d_PKCS12(p12, &out);
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return der;
}

class TLSStore : public TempHomeTest {
protected:
    std::filesystem::path supportDir() const {
        return home() / ".local" / "share" / "VelqorServer";
    }
    std::string cert() const { return TLSCertManager::certPath(); }
    std::string key() const { return TLSCertManager::keyPath(); }

    // A first start, checked only for having produced an identity.
    void firstStart() {
        StderrCapture log;
        ASSERT_TRUE(TLSCertManager::ensureIdentity());
    }
};

}  // namespace

TEST_F(TLSStore, PathsFollowTheEnvironment) {
    EXPECT_EQ(TLSCertManager::baseDir(), supportDir().string());
    EXPECT_EQ(cert(), (supportDir() / "server-cert.pem").string());
    EXPECT_EQ(key(), (supportDir() / "server-key.pem").string());
    ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
    EXPECT_EQ(cert(), (home() / "data" / "VelqorServer" / "server-cert.pem").string());
}

TEST_F(TLSStore, FirstStartCreatesAWorkingIdentity) {
    StderrCapture log;
    auto identity = TLSCertManager::ensureIdentity();
    EXPECT_THAT(logMessages(log.text()), ElementsAre("TLS cert generated at " + cert()));
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(modeOf(supportDir()), 0700u);
    EXPECT_EQ(modeOf(cert()), 0600u);
    EXPECT_EQ(modeOf(key()), 0600u);
    EXPECT_THAT(p12Leftovers(tmp()), IsEmpty());

    // The certificate is the generated self-signed RSA one.
    char subject[128] = {};
    X509_NAME_oneline(X509_get_subject_name(identity->certificate()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=VelqorServer");
    EXPECT_EQ(EVP_PKEY_get_bits(identity->privateKey()), 2048);
    EXPECT_EQ(handshakeWith(*identity), "");
}

TEST_F(TLSStore, SecondStartReusesThePair) {
    firstStart();
    const std::string certText = readFile(cert());
    const std::string keyText = readFile(key());
    const std::optional<std::string> first = TLSCertManager::certFingerprintHex();
    ASSERT_TRUE(first.has_value());

    StderrCapture log;
    auto identity = TLSCertManager::ensureIdentity();
    EXPECT_THAT(logMessages(log.text()), IsEmpty());
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(readFile(cert()), certText);
    EXPECT_EQ(readFile(key()), keyText);
    EXPECT_EQ(TLSCertManager::certFingerprintHex(), first);
    EXPECT_EQ(handshakeWith(*identity), "");
    EXPECT_THAT(p12Leftovers(tmp()), IsEmpty());
}

TEST_F(TLSStore, MissingKeyRegeneratesThePair) {
    firstStart();
    const std::optional<std::string> before = TLSCertManager::certFingerprintHex();
    std::filesystem::remove(key());

    StderrCapture log;
    auto identity = TLSCertManager::ensureIdentity();
    EXPECT_THAT(logMessages(log.text()), ElementsAre("TLS cert generated at " + cert()));
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_NE(TLSCertManager::certFingerprintHex(), before);
    EXPECT_EQ(handshakeWith(*identity), "");
}

TEST_F(TLSStore, BaseFolderIsReprotected) {
    firstStart();
    ASSERT_EQ(::chmod(supportDir().c_str(), 0755), 0);
    ASSERT_TRUE(TLSCertManager::ensureIdentity());
    EXPECT_EQ(modeOf(supportDir()), 0700u);
}

TEST_F(TLSStore, CorruptKeyFailsExportAndIsNotReplaced) {
    firstStart();
    writeFile(key(), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    const std::string certText = readFile(cert());

    StderrCapture log;
    EXPECT_EQ(TLSCertManager::ensureIdentity().error(), "TLS p12 export failed");
    const std::vector<std::string> lines = logMessages(log.text());
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], StartsWith("openssl pkcs12 stderr: "));
    // openssl's message is longer than what is kept (ASCII: bytes = characters).
    EXPECT_EQ(lines[0].size(), std::string("openssl pkcs12 stderr: ").size() + 200);
    EXPECT_EQ(readFile(cert()), certText);
    EXPECT_THAT(p12Leftovers(tmp()), IsEmpty());
}

TEST_F(TLSStore, UnwritableFolderReportsEveryStep) {
    // A file where the folder belongs: openssl can write neither PEM file.
    std::filesystem::create_directories(supportDir().parent_path());
    writeFile(supportDir(), "in the way");

    // The failed generation is logged on the way; the load's failure is the
    // one returned, for the server to log.
    StderrCapture log;
    EXPECT_EQ(TLSCertManager::ensureIdentity().error(), "TLS p12 export failed");
    EXPECT_THAT(logMessages(log.text()),
                ElementsAre(StartsWith("openssl req stderr: "), "TLS cert openssl req failed",
                            StartsWith("openssl pkcs12 stderr: ")));
    EXPECT_THAT(p12Leftovers(tmp()), IsEmpty());
}

TEST_F(TLSStore, FingerprintIsSha256OfTheDerCertificate) {
    EXPECT_EQ(TLSCertManager::certFingerprintHex(), std::nullopt);
    firstStart();
    const std::optional<std::string> fp = TLSCertManager::certFingerprintHex();
    ASSERT_TRUE(fp.has_value());
    EXPECT_THAT(*fp, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(*fp, fingerprintByTools(cert()));
}

TEST_F(TLSStore, FingerprintNeedsStrictBase64) {
    firstStart();
    const std::string pem = readFile(cert());
    const std::optional<std::string> fp = TLSCertManager::certFingerprintHex();
    ASSERT_TRUE(fp.has_value());

    std::string crlf;
    for (char c : pem) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    const size_t bodyStart = pem.find('\n') + 1;
    std::string tabbed = pem;
    tabbed.insert(bodyStart + 10, "\t");
    std::string unpadded = pem;
    unpadded.erase(unpadded.rfind("\n-----END"), 1);  // joins the last line to END
    std::string blankLines = pem;
    blankLines.insert(bodyStart, "\n\n");
    std::string noFinalNewline = pem.substr(0, pem.size() - 1);

    const std::pair<const char*, std::pair<std::string, std::optional<std::string>>> cases[] = {
        {"CR LF line ends", {crlf, std::nullopt}},
        {"a tab in the body", {tabbed, std::nullopt}},
        {"last body line glued to END", {unpadded, std::nullopt}},
        {"only boundary lines", {"-----BEGIN X-----\n-----END X-----\n", std::nullopt}},
        {"not UTF-8", {pem + "\xff\n", std::nullopt}},
        {"blank lines", {blankLines, fp}},
        {"no final line feed", {noFinalNewline, fp}},
    };
    for (const auto& [name, c] : cases) {
        writeFile(cert(), c.first);
        EXPECT_EQ(TLSCertManager::certFingerprintHex(), c.second) << name;
    }
}

TEST(Base64Strict, Decodes) {
    using Bytes = std::vector<uint8_t>;
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"TQ==", Bytes{'M'}},
        {"TWE=", Bytes{'M', 'a'}},
        {"TWFu", Bytes{'M', 'a', 'n'}},
        {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
        {"TWFuTQ==", Bytes{'M', 'a', 'n', 'M'}},
        {"TQ", std::nullopt},
        {"TQ=", std::nullopt},
        {"TQ===", std::nullopt},
        {"T===", std::nullopt},
        {"====", std::nullopt},
        {"TQ=A", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"TW-u", std::nullopt},
        {"TW_u", std::nullopt},
        {"TWFu\r", std::nullopt},
        {"TW Fu", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decodeBase64Strict(text), expected) << text;
    }
}

TEST(OpensslProcess, ExitStatusAndStderrLine) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        int32_t status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"/bin/sh", {"-c", "echo fine >&2"}, 0, {}},
        {"/bin/sh", {"-c", "exit 3"}, 3, {}},
        {"/bin/sh", {"-c", "printf 'bad\\nnews\\n' >&2; exit 4"}, 4, {"sh -c stderr: bad\nnews\n"}},
        {"/bin/sh", {"-c", "printf '\\377' >&2; exit 1"}, 1, {}},
        {"/bin/sh", {"-c", "kill -TERM $$"}, 128 + 15, {}},
        {"/usr/bin/expr",
         {},
         2,
         {"expr ? stderr: /usr/bin/expr: missing operand\n"
          "Try '/usr/bin/expr --help' for more information.\n"}},
        {"/nonexistent/openssl", {"req"}, -1, {"openssl spawn failed: No such file or directory"}},
    };
    for (const Case& c : cases) {
        StderrCapture log;
        EXPECT_EQ(TLSCertManager::runProgram(c.exe, c.args, std::nullopt), c.status) << c.exe;
        EXPECT_EQ(logMessages(log.text()), c.lines) << c.exe << " " << c.args.size();
    }

    StderrCapture log;
    EXPECT_EQ(TLSCertManager::runOpenssl({"nosuchcommand"}), 1);
    EXPECT_THAT(logMessages(log.text()),
                ::testing::Contains(StartsWith("openssl nosuchcommand stderr: ")));
}

TEST(OpensslProcess, ChattyChildCannotBlockAndOnly200CharactersAreLogged) {
    // Megabytes on both streams, far more than a pipe holds. The 301 'x' make
    // the kept part of standard error end inside a two-byte character.
    const std::string script =
        R"(print "z" x 3000000; print STDERR "x" x 301, "\xc3\xa9" x 2000000; exit 9)";
    StderrCapture log;
    EXPECT_EQ(TLSCertManager::runProgram("/usr/bin/perl", {"-e", script}, std::nullopt), 9);
    EXPECT_THAT(logMessages(log.text()), ElementsAre("perl -e stderr: " + std::string(200, 'x')));

    // Characters, not bytes, are counted.
    StderrCapture log2;
    EXPECT_EQ(
        TLSCertManager::runProgram(
            "/usr/bin/perl", {"-e", R"(print STDERR "\xc3\xa9" x 300; exit 1)"}, std::nullopt),
        1);
    std::string twoHundred;
    for (int i = 0; i < 200; ++i) twoHundred += "\xc3\xa9";
    EXPECT_THAT(logMessages(log2.text()), ElementsAre("perl -e stderr: " + twoHundred));
}

TEST(OpensslProcess, EnvironmentIsOursWithOverrides) {
    ::setenv("VQ2_TEST_VAR", "old", 1);
    const std::string check =
        "[ \"$VQ2_TEST_VAR\" = \"$0\" ] && [ $(env | grep -c '^VQ2_TEST_VAR=') -eq 1 ] && "
        "[ -n \"$PATH\" ]";
    EXPECT_EQ(TLSCertManager::runProgram("/bin/sh", {"-c", check, "old"}, std::nullopt), 0);
    EXPECT_EQ(TLSCertManager::runProgram("/bin/sh", {"-c", check, "new"},
                                         TLSCertManager::Env{{"VQ2_TEST_VAR", "new"}}),
              0);
    EXPECT_EQ(TLSCertManager::runProgram("/bin/sh", {"-c", check, "old"},
                                         TLSCertManager::Env{{"OTHER", "x"}}),
              0);
    EXPECT_NE(TLSCertManager::runProgram("/bin/sh", {"-c", check, "new"}, std::nullopt), 0);
    ::unsetenv("VQ2_TEST_VAR");
}

TEST(TLSCertManagerUUID, Version4UpperCase) {
    const char* form = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = TLSCertManager::randomUUIDString();
        ASSERT_TRUE(id) << id.error();
        EXPECT_THAT(*id, ::testing::MatchesRegex(form));
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(TLSCertManager::sha256Hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(TLSStore, ImportAcceptsOnlyACertificateWithItsKey) {
    firstStart();
    EVP_PKEY* key = readKey(TLSCertManager::keyPath());
    X509* cert = readCert(TLSCertManager::certPath());
    ASSERT_TRUE(key && cert);

    {
        const auto der = makeP12("pw", key, cert, cert);
        auto identity = TLSCertManager::importPKCS12(der, "pw");
        ASSERT_TRUE(identity) << identity.error();
        ASSERT_NE(identity->chain(), nullptr);
        EXPECT_EQ(sk_X509_num(identity->chain()), 1);
        EXPECT_EQ(handshakeWith(*identity), "");
    }
    {
        const auto der = makeP12("pw", key, cert, nullptr);
        EXPECT_THAT(TLSCertManager::importPKCS12(der, "wrong").error(),
                    ::testing::MatchesRegex("TLS PKCS12Import failed status=[1-9][0-9]*"));
    }
    {
        const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x03};
        EXPECT_THAT(TLSCertManager::importPKCS12(garbage, "pw").error(),
                    ::testing::MatchesRegex("TLS PKCS12Import failed status=-?[1-9][0-9]*"));
    }
    {
        // Certificates only: readable, but holding no identity.
        const auto der = makeP12("pw", nullptr, cert, nullptr);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(TLSCertManager::importPKCS12(der, "pw").error(),
                  "TLS PKCS12Import failed status=0");
    }
    EVP_PKEY_free(key);
    X509_free(cert);
}

TEST_F(TLSStore, ApplyRefusesAKeyOfAnotherCertificate) {
    firstStart();
    X509* cert = readCert(TLSCertManager::certPath());
    EVP_PKEY* other = EVP_EC_gen("P-256");
    ASSERT_TRUE(cert && other);
    TLSIdentity mismatched(cert, other, nullptr);
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(mismatched.applyTo(ctx.get()).error(), "TLS identity invalid (cert/key mismatch?)");
    ERR_clear_error();
}
