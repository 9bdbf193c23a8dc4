#pragma once

#include <string>
#include <vector>

#include "base/Expected.h"

// Starts a program without a shell and without waiting for it. The platform's
// launcher also reaps the child; tests inject their own so that nothing runs.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Fails with the system's description ("No such file or directory").
    // Returns once the program has started or failed to.
    virtual Expected<void> launch(const std::string& path,
                                  const std::vector<std::string>& args) = 0;
};
