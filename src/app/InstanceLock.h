#pragma once

#include <optional>
#include <string>

// One server per user: an exclusive flock on a file in the support folder,
// held for the life of the process (the kernel drops it when the process
// ends, however it ends). Taken before anything else touches the desktop, so
// a second instance changes nothing the first one set up.
class InstanceLock {
public:
    // The support folder + "/velqor-server.lock".
    static std::string defaultPath();

    // The lock, or nothing with `error` set: "held by another velqor-server"
    // when another process holds it, else why the file could not be locked.
    static std::optional<InstanceLock> acquire(const std::string& path, std::string& error);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
