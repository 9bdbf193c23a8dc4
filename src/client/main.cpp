// velqor-client: a reference client for checking a Velqor server without a phone.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/Commands.h"
#include "client/Session.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(VQClient::usageText().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? VQClient::kExitUsage : VQClient::kExitOk;
    }
    auto options = VQClient::parseCommandLine(args);
    if (!options) {
        std::fprintf(stderr, "velqor-client: %s\n\n%s", options.error().c_str(),
                     VQClient::usageText().c_str());
        return VQClient::kExitUsage;
    }
    // A server that drops the connection must give an error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onInterrupt;  // no SA_RESTART: the wait returns and sees the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return VQClient::runCommand(*options, [] { return interrupted != 0; });
}
