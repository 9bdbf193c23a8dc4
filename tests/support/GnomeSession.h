#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/XServer.h"

extern char** environ;

// A private headless GNOME Wayland session for one test process: a session
// bus, PipeWire and WirePlumber in a private runtime folder, then mutter with
// the given virtual monitors. The process's own environment points at it
// (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY), so adapters
// and children find it as they would a desktop's. CTest runs one case per
// process, so the environment is the case's alone.
class GnomeSession {
public:
    GnomeSession() = default;
    ~GnomeSession() {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) end(*it);
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // The programs the session needs that are not installed.
    static std::string missing() {
        std::string names;
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"})
            if (!XServer::find(program)) names += std::string(names.empty() ? "" : ", ") + program;
        return names;
    }

    // Starts everything; false and `error` when a part does not come up.
    bool start(const std::vector<std::string>& monitors, std::string* error) {
        char pattern[] = "/tmp/velqor-gnome-XXXXXX";  // mkdtemp makes it 0700
        if (!::mkdtemp(pattern)) return failed(error, "mkdtemp failed");
        runtime_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        ::unsetenv("PIPEWIRE_REMOTE");
        const std::string bus = runtime_ + "/bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        if (!spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=unix:path=" + bus}) ||
            !waitFor([&] { return std::filesystem::exists(bus); }))
            return failed(error, "the session bus did not start");
        if (!spawn({"pipewire"}) ||
            !waitFor([&] { return std::filesystem::exists(runtime_ + "/pipewire-0"); }))
            return failed(error, "PipeWire did not start");
        if (!spawn({"wireplumber"})) return failed(error, "WirePlumber did not start");
        if (!startMutter(monitors, error)) return false;
        return true;
    }

    // mutter alone (again, after killMutter()).
    bool startMutter(const std::vector<std::string>& monitors, std::string* error) {
        const std::string display = "vq-wayland-" + std::to_string(::getpid());
        std::vector<std::string> args = {"mutter", "--headless", "--no-x11", "--wayland-display",
                                         display};
        for (const auto& size : monitors) args.insert(args.end(), {"--virtual-monitor", size});
        if (!spawn(args)) return failed(error, "mutter did not start");
        mutter_ = children_.back();
        ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        if (!waitFor([&] { return std::filesystem::exists(runtime_ + "/" + display); }) ||
            !waitFor([] {
                return nameOwned("org.gnome.Mutter.ScreenCast") &&
                       nameOwned("org.gnome.Mutter.DisplayConfig");
            }))
            return failed(error, "mutter's services did not appear");
        return true;
    }

    // Ends the compositor at once, as a crash would.
    void killMutter() {
        if (mutter_ <= 0) return;
        ::kill(mutter_, SIGKILL);
        ::waitpid(mutter_, nullptr, 0);
        std::erase(children_, mutter_);
        mutter_ = -1;
    }

    // Starts `args` (a program on $PATH, or a path) in the session; its pid, or
    // nothing. With `input`, its standard input is a pipe whose writing end
    // that gets (close it to end the input).
    std::optional<pid_t> spawn(std::vector<std::string> args, int* input = nullptr) {
        auto program = args[0].find('/') == std::string::npos ? XServer::find(args[0])
                                                              : std::optional(args[0]);
        if (!program) return std::nullopt;
        args[0] = *program;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Named by a number of its own until the pid is known, then renamed.
        const std::string log = runtime_ + "/spawn." + std::to_string(++spawned_) + ".log";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        int pipeFds[2] = {-1, -1};
        if (input && ::pipe2(pipeFds, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        if (input) *input = pipeFds[1];
        if (rc != 0) return std::nullopt;
        std::error_code ignored;
        std::filesystem::rename(log, logOf(args[0], pid), ignored);
        children_.push_back(pid);
        return pid;
    }

    // Ends one child started by spawn().
    void end(pid_t pid) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                std::erase(children_, pid);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(children_, pid);
    }

    const std::string& runtime() const { return runtime_; }
    // The output file (stdout and stderr) of a child started by spawn().
    std::string logOf(const std::string& program, pid_t pid) const {
        return runtime_ + "/" + std::filesystem::path(program).filename().string() + "." +
               std::to_string(pid) + ".log";
    }

    // Polls `done` every 50 ms for up to `seconds`.
    template <typename Done>
    static bool waitFor(Done done, double seconds = 10) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Whether the session bus has an owner for `name` (through gdbus, so the
    // test process keeps no bus connection of its own).
    static bool nameOwned(const std::string& name) {
        std::string command =
            "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
            "org.freedesktop.DBus.NameHasOwner " +
            name + " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return false;
        char text[64] = {};
        size_t n = std::fread(text, 1, sizeof text - 1, out);
        ::pclose(out);
        return std::string(text, n).find("true") != std::string::npos;
    }

private:
    static bool failed(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }

    std::string runtime_;
    std::vector<pid_t> children_;
    pid_t mutter_ = -1;
    size_t spawned_ = 0;
};
