// The listener speaks TLS 1.2 and later only, checked with the openssl tool.
#include <cstdio>

#include "unit/server_net/ServerFixture.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun sClient(uint16_t port, const std::string& extra) {
    const std::string command =
        "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + extra +
        " </dev/null 2>&1";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

class TlsVersionTest : public ServerFixture {};

TEST_F(TlsVersionTest, Tls12ConnectsAndTls11IsRefused) {
    startServer();
    ToolRun v12 = sClient(port, "-tls1_2");
    EXPECT_EQ(v12.status, 0) << v12.output;
    EXPECT_NE(v12.output.find("TLSv1.2"), std::string::npos) << v12.output;

    // Security level 0 lets the tool offer TLS 1.1 at all, so the refusal is the server's.
    ToolRun v11 = sClient(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    EXPECT_NE(v11.status, 0) << v11.output;
    EXPECT_NE(v11.output.find("alert protocol version"), std::string::npos) << v11.output;
    EXPECT_NE(v11.output.find("Cipher is (NONE)"), std::string::npos) << v11.output;
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : log.messages()) {
            if (line.rfind("conn state=failed(", 0) == 0 &&
                line.find("unsupported protocol") != std::string::npos)
                return true;
        }
        return false;
    })) << log.text();
}

// TLS 1.2 only with ECDHE key exchange and AEAD ciphers: a static RSA key
// exchange or a CBC suite (with or without ECDHE) is refused.
TEST_F(TlsVersionTest, Tls12OffersOnlyForwardSecretAeadSuites) {
    startServer();
    ToolRun chosen = sClient(port, "-tls1_2");
    EXPECT_EQ(chosen.status, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("Cipher is ECDHE-"), std::string::npos) << chosen.output;
    EXPECT_TRUE(chosen.output.find("-GCM-") != std::string::npos ||
                chosen.output.find("CHACHA20") != std::string::npos)
        << chosen.output;
    for (const char* refused : {"AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA",
                                "ECDHE-ECDSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256"}) {
        ToolRun run = sClient(port, std::string("-tls1_2 -cipher ") + refused);
        EXPECT_NE(run.status, 0) << refused << "\n" << run.output;
        EXPECT_NE(run.output.find("Cipher is (NONE)"), std::string::npos) << refused << "\n"
                                                                          << run.output;
    }
    ToolRun v13 = sClient(port, "-tls1_3");
    EXPECT_EQ(v13.status, 0) << v13.output;
    EXPECT_NE(v13.output.find("TLSv1.3"), std::string::npos) << v13.output;
}

}  // namespace
