#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "services/ProcessLauncher.h"

// Records launches instead of starting anything; answers with `failure`.
class FakeProcessLauncher : public ProcessLauncher {
public:
    struct Launch {
        std::string path;
        std::vector<std::string> args;
    };

    std::string launch(const std::string& path, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex);
        launches.push_back({path, args});
        return failure;
    }

    std::mutex mutex;
    std::vector<Launch> launches;
    std::string failure;  // empty: every launch succeeds
};
