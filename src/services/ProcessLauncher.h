#pragma once

#include <string>
#include <vector>

// Starts a program without a shell and without waiting for it. The platform's
// launcher also reaps the child; tests inject their own so that nothing runs.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Empty on success, else the failure's description ("No such file or
    // directory"). Returns once the program has started or failed to.
    virtual std::string launch(const std::string& path, const std::vector<std::string>& args) = 0;
};
