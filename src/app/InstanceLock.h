#pragma once

#include <string>

#include "base/Expected.h"

// One server per user: an exclusive flock on a file in the user's runtime
// folder, held for the life of the process (the kernel drops it when the
// process ends, however it ends). Taken before anything else touches the
// desktop, so a second instance changes nothing the first one set up.
class InstanceLock {
public:
    // "$XDG_RUNTIME_DIR/velqor-server.lock": one per user whatever data folder
    // (XDG_DATA_HOME) a server keeps its files in, as the speakers and the
    // screen are one per user too. Used only when that folder is private to
    // the user (see isPrivateFolder); else the support folder's lock file.
    static std::string defaultPath();

    // An absolute path to a folder that exists, belongs to this user and that
    // neither its group nor others may write to (nobody else can place or
    // replace the lock file in it).
    static bool isPrivateFolder(const char* path);

    // The lock, or the line why not: "instance lock <path> held by another
    // velqor-server" when another process holds it, else "instance lock <path>"
    // and why the file could not be locked.
    static Expected<InstanceLock> acquire(const std::string& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
