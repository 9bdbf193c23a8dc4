/*
 * Follows a remote command from its payload to a process launch, with a fake launcher recording
 * what would run. The payload is parsed to a command, the command is mapped to a fixed path and
 * arguments, and runProcess hands these to the launcher and logs only failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/FakeProcessLauncher.h"
#include "services/RemoteCommands.h"
#include "support/StderrCapture.h"

namespace {

TEST(RemoteCommands, EachCodeRunsItsFixedProgram) {
    struct Case {
        VQP::Bytes payload;
        std::string path;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{1}, "/usr/bin/loginctl", {"lock-session"}},
        {{2}, "/usr/bin/systemctl", {"suspend"}},
        {{3}, "/usr/bin/xdg-screensaver", {"activate"}},
        {{3, 0xFF}, "/usr/bin/xdg-screensaver", {"activate"}},  // further bytes ignored
    };
    for (const auto& c : cases) {
        auto command = RemoteCommands::parse(c.payload);
        ASSERT_TRUE(command);
        RemoteCommands::Action action = RemoteCommands::actionFor(*command);
        FakeProcessLauncher launcher;
        StderrCapture log;
        RemoteCommands::runProcess(launcher, action.path, action.args);
        // Stops the test on a wrong count, because the next lines index the first launch.
        ASSERT_EQ(launcher.launches.size(), 1u);
        EXPECT_EQ(launcher.launches[0].path, c.path);
        EXPECT_EQ(launcher.launches[0].args, c.args);
        EXPECT_EQ(log.text(), "");  // a successful launch is not logged
    }
}

TEST(RemoteCommands, OtherPayloadsAreNoCommand) {
    // Only the first byte decides: 0 and 4 lie just outside the valid codes 1 to 3, and a valid
    // code in second place does not rescue 0xFF.
    for (VQP::Bytes payload : {VQP::Bytes{}, VQP::Bytes{0}, VQP::Bytes{4}, VQP::Bytes{0xFF, 1}})
        EXPECT_FALSE(RemoteCommands::parse(payload)) << payload.size();
}

// Quotes around each argument keep "a b" distinguishable from two arguments, and an empty list
// still prints its brackets.
TEST(RemoteCommands, FailedLaunchLogsPathAndBracketedArguments) {
    FakeProcessLauncher launcher;
    launcher.failure = "No such file or directory";
    StderrCapture log;
    RemoteCommands::runProcess(launcher, "/usr/bin/systemctl", {"suspend"});
    RemoteCommands::runProcess(launcher, "/bin/x", {"a b", "c"});
    RemoteCommands::runProcess(launcher, "/bin/y", {});
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "runProcess failed /usr/bin/systemctl [\"suspend\"]: No such file or directory",
                  "runProcess failed /bin/x [\"a b\", \"c\"]: No such file or directory",
                  "runProcess failed /bin/y []: No such file or directory"}));
}

}  // namespace
