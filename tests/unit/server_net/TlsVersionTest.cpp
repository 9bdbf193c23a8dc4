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

}  // namespace
