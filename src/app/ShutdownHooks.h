#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Work that must run when the process ends in an orderly way (SIGINT,
// SIGTERM, SIGHUP): undoing process-wide desktop changes such as gamma ramps and
// audio routing, after every session has been ended. Main thread only; each
// action runs once, the last added first.
class ShutdownHooks {
public:
    void add(std::string name, std::function<void()> action) {
        hooks_.emplace_back(std::move(name), std::move(action));
    }

    void runAll() {
        while (!hooks_.empty()) {
            auto action = std::move(hooks_.back().second);
            hooks_.pop_back();
            if (action) action();
        }
    }

private:
    std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};
