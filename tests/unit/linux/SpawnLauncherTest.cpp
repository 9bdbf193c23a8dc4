// posix_spawn launches: what starts and what is refused with the system's reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/SpawnLauncher.h"

namespace {

TEST(SpawnLauncher, StartsTheProgramOrSaysWhyNot) {
    char pattern[] = "/tmp/vq-spawn-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string mark = dir + "/ran";
    const std::string notExecutable = dir + "/plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";

    SpawnLauncher launcher;
    struct Case {
        std::string path;
        std::vector<std::string> args;
        std::string error;  // empty: it starts
    };
    const Case cases[] = {
        {"/bin/sh", {"-c", "echo > \"$0\"", mark}, ""},
        {dir + "/missing", {}, "No such file or directory"},
        {notExecutable, {}, "Permission denied"},
    };
    for (const Case& c : cases) {
        auto launched = launcher.launch(c.path, c.args);
        EXPECT_EQ(launched.ok(), c.error.empty()) << c.path;
        EXPECT_EQ(launched.error(), c.error) << c.path;
    }
    // The launch does not wait for the program; it runs all the same.
    for (int i = 0; i < 500 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove_all(dir);
}

}  // namespace
