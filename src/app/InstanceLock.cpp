/*
 * Keeps a second server from starting by holding an exclusive flock on a lock file. The path comes
 * from the private runtime folder or, failing that, the support folder; acquire opens the file,
 * locks it and hands the descriptor to an InstanceLock. That object owns the descriptor, and the
 * lock lasts as long as it stays open, so the caller must keep the object alive.
 */
#include "app/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/Paths.h"

namespace {
constexpr const char* kFileName = "/velqor-server.lock";
}  // namespace

std::string InstanceLock::defaultPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); isPrivateFolder(runtime))
        return runtime + std::string(kFileName);
    return Paths::supportDirectory() + kFileName;
}

bool InstanceLock::isPrivateFolder(const char* path) {
    struct stat info;
    // The null test comes first because getenv may find nothing. Modes 0700 and 0755 pass; 0775
    // fails on the group's write bit.
    return path && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Expected<InstanceLock> InstanceLock::acquire(const std::string& path) {
    auto fail = [&path](const std::string& why) {
        return Failure{"instance lock " + path + " " + why};
    };
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    // A folder that already exists keeps its mode; only one created here is set to 0700.
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail("cannot create " + folder + ": " + ec.message());
        ::chmod(folder.c_str(), 0700);
    }
    // O_CREAT leaves an existing file as it is: a losing instance writes nothing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes a symbolic link at the lock's own name end up here instead of being opened.
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    // LOCK_NB returns at once instead of waiting for the holder to exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(err == EWOULDBLOCK ? std::string("held by another velqor-server")
                                       : std::string("cannot lock: ") + std::strerror(err));
    }
    // The holder's pid, for whoever wonders which process holds it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated only once the lock is held, so the holder's pid survives a failed attempt. Without
    // it, "99" written over "12345" would leave "45" behind. A failure here is ignored because the
    // flock, not the text, is the lock.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
    // Otherwise the moved-from object's destructor would close the descriptor and drop the lock.
    other.fd_ = -1;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}
