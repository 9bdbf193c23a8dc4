#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/InstanceLock.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(InstanceLock, OneHolderAtATimeAndTheLoserChangesNothing) {
    char pattern[] = "/tmp/vq-lock-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    // The folder does not exist yet: the first instance makes it, private.
    const std::string path = base + "/support/velqor-server.lock";
    std::string error;
    {
        auto first = InstanceLock::acquire(path, error);
        ASSERT_TRUE(first) << error;
        EXPECT_EQ(std::filesystem::status(base + "/support").permissions(),
                  std::filesystem::perms::owner_all);
        const std::string holder = contents(path);
        EXPECT_EQ(holder, std::to_string(::getpid()) + "\n");

        // flock locks belong to the open file, so a second open in this
        // process is refused just as another process would be.
        auto second = InstanceLock::acquire(path, error);
        EXPECT_FALSE(second);
        EXPECT_EQ(error, "held by another velqor-server");
        EXPECT_EQ(contents(path), holder);
    }
    // Released with its holder.
    EXPECT_TRUE(InstanceLock::acquire(path, error)) << error;

    // A path that cannot be a file is an error of its own, not "held".
    std::filesystem::create_directory(base + "/dir.lock");
    EXPECT_FALSE(InstanceLock::acquire(base + "/dir.lock", error));
    EXPECT_EQ(error.rfind("cannot open " + base + "/dir.lock", 0), 0u) << error;
    std::filesystem::remove_all(base);
}

}  // namespace
