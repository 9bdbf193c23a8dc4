#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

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
    {
        auto first = InstanceLock::acquire(path);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(std::filesystem::status(base + "/support").permissions(),
                  std::filesystem::perms::owner_all);
        const std::string holder = contents(path);
        EXPECT_EQ(holder, std::to_string(::getpid()) + "\n");

        // flock locks belong to the open file, so a second open in this
        // process is refused just as another process would be.
        auto second = InstanceLock::acquire(path);
        EXPECT_EQ(second.error(), "instance lock " + path + " held by another velqor-server");
        EXPECT_EQ(contents(path), holder);
    }
    // Released with its holder.
    auto again = InstanceLock::acquire(path);
    EXPECT_TRUE(again) << again.error();

    // A path that cannot be a file is an error of its own, not "held".
    const std::string folder = base + "/dir.lock";
    std::filesystem::create_directory(folder);
    EXPECT_THAT(InstanceLock::acquire(folder).error(),
                ::testing::StartsWith("instance lock " + folder + " cannot open " + folder + ": "));
    std::filesystem::remove_all(base);
}

// Sets an environment variable (or unsets it, with nullopt) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The lock is the user's, not the data folder's: two servers with different
// XDG_DATA_HOME would fight over the same speakers. The runtime folder holds
// it only where nobody else could put a file in its place.
TEST(InstanceLock, LivesInThePrivateRuntimeFolderElseInTheSupportFolder) {
    char pattern[] = "/tmp/vq-lockpath-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    const std::string data = base + "/data";
    ScopedEnv dataHome("XDG_DATA_HOME", data);
    const std::string fallback = data + "/VelqorServer/velqor-server.lock";

    auto folder = [&](const std::string& name, std::filesystem::perms perms) {
        const std::string path = base + "/" + name;
        std::filesystem::create_directory(path);
        std::filesystem::permissions(path, perms);
        return path;
    };
    using P = std::filesystem::perms;
    const std::string own = folder("own", P::owner_all);
    // Someone else's folder: root can give one away; anyone else has "/".
    std::string foreign = "/";
    if (::geteuid() == 0) {
        foreign = folder("foreign", P::owner_all);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    std::ofstream(base + "/file").put('x');

    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"private", own, own + "/velqor-server.lock"},
        {"readable by others", folder("readable", P::owner_all | P::group_read | P::others_read),
         base + "/readable/velqor-server.lock"},
        {"group-writable", folder("group", P::owner_all | P::group_all), fallback},
        {"world-writable with sticky bit", folder("sticky", P::all | P::sticky_bit), fallback},
        {"someone else's", foreign, fallback},
        {"missing", base + "/missing", fallback},
        {"a file", base + "/file", fallback},
        {"relative", std::string("own"), fallback},
        {"empty", std::string(), fallback},
        {"unset", std::nullopt, fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(InstanceLock::defaultPath(), c.want) << c.what;
    }

    // Another data folder, the same runtime folder: the same lock.
    ScopedEnv runtime("XDG_RUNTIME_DIR", own);
    const std::string lock = InstanceLock::defaultPath();
    auto first = InstanceLock::acquire(lock);
    ASSERT_TRUE(first) << first.error();
    ScopedEnv otherData("XDG_DATA_HOME", base + "/other-data");
    EXPECT_EQ(InstanceLock::defaultPath(), lock);
    EXPECT_EQ(InstanceLock::acquire(lock).error(),
              "instance lock " + lock + " held by another velqor-server");
    std::filesystem::remove_all(base);
}

}  // namespace
