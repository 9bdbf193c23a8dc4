#pragma once

#include "services/ProcessLauncher.h"

// posix_spawn of a fixed path: no shell, no PATH search, the server's
// environment and standard streams. A detached thread per child waits for it,
// so no child is left a zombie and no other waitpid() user is disturbed.
class SpawnLauncher : public ProcessLauncher {
public:
    Expected<void> launch(const std::string& path, const std::vector<std::string>& args) override;
};
