/*
 * Keeps each launch request in order under a mutex, so launches may come from another thread.
 * Tests that read the public fields meanwhile must take the same mutex.
 */
#pragma once

#include <mutex>
#include <optional>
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

    Expected<void> launch(const std::string& path, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex);
        // Recorded before the failure check, so refused launches are listed too.
        launches.push_back({path, args});
        if (failure) return Failure{*failure};
        return {};
    }

    std::mutex mutex;
    std::vector<Launch> launches;
    std::optional<std::string> failure;  // nothing: every launch succeeds
};
