/*
 * Starts a program with posix_spawn and leaves a detached thread to collect its exit status, so
 * launch returns without waiting for the program to end.
 */
#include "platform/linux/SpawnLauncher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

Expected<void> SpawnLauncher::launch(const std::string& path,
                                     const std::vector<std::string>& args) {
    // The pointers borrow from `path` and `args`, which outlive the spawn call; the list ends with
    // the null that exec expects.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The server ignores SIGPIPE; a program it starts gets the default back.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // glibc reports a failed exec (missing program, no permission) here.
    const int error = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself; errno is not consulted.
    if (error != 0) return Failure{std::strerror(error)};
    std::thread([pid] {
        // A signal can interrupt the wait before the child ends; retrying still reaps it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}
