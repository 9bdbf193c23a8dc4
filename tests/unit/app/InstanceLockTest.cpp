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
    std::string error;
    auto first = InstanceLock::acquire(InstanceLock::defaultPath(), error);
    ASSERT_TRUE(first) << error;
    ScopedEnv otherData("XDG_DATA_HOME", base + "/other-data");
    EXPECT_FALSE(InstanceLock::acquire(InstanceLock::defaultPath(), error));
    EXPECT_EQ(error, "held by another velqor-server");
    std::filesystem::remove_all(base);
}

}  // namespace
