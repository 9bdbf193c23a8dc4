#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// A private X server for one test: Xvfb, or Xorg with a config file. The
// server picks a free display number itself (-displayfd) and reports it once
// it accepts connections; the destructor ends it.
class XServer {
public:
    XServer() = default;
    ~XServer() {
        stop();
        if (reservation_ >= 0) ::close(reservation_);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Absolute path of `program` on $PATH (or the usual X folders), if any.
    static std::optional<std::string> find(const std::string& program) {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path += ":/usr/bin:/usr/local/bin:/usr/lib/xorg";
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (dir.empty()) continue;
            std::string candidate = dir + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    // Xvfb with one screen of `geometry` ("1920x1080x24").
    bool startXvfb(const std::string& geometry = "1920x1080x24", std::string* error = nullptr) {
        auto program = find("Xvfb");
        if (!program) return failed(error, "Xvfb not installed");
        return launch({*program, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, error);
    }

    // Xorg running `configFile` (for example the dummy video driver).
    bool startXorg(const std::string& configFile, std::string* error = nullptr) {
        auto program = find("Xorg");
        if (!program) return failed(error, "Xorg not installed");
        std::string log = std::filesystem::temp_directory_path() /
                          ("velqor-xorg-" + std::to_string(::getpid()) + ".log");
        return launch(
            {*program, "-config", configFile, "-nolisten", "tcp", "-noreset", "-logfile", log},
            error);
    }

    // ":N" once started.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Ends the server at once (tests use it to cut a live connection). After
    // kill() or stop() the display number stays reserved until the
    // destructor, so a server that a test running beside this one starts
    // cannot take it and answer in its place.
    void kill() { end(SIGKILL); }

    void stop() { end(SIGTERM); }

private:
    // The number is taken the moment the server lets go of it (tried every
    // millisecond while it exits), not after the reap: a server that a test
    // beside this one starts in between would take it.
    void end(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            for (int tries = 0; tries < 10000 && reservation_ < 0; ++tries) {
                reserveNumber();
                int status = 0;
                if (reservation_ < 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (reservation_ < 0) ::usleep(1000);
            }
        }
        reap();
        reserveNumber();
    }

    static bool failed(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }

    void reap() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (!log_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(log_, ignored);
            std::filesystem::remove(log_ + ".old", ignored);
        }
    }

    // A server choosing its number with -displayfd skips any number whose
    // abstract socket is bound; a socket that is bound but not listening also
    // refuses clients, as a dead server does.
    void reserveNumber() {
        if (display_.empty() || reservation_ >= 0) return;
        reservation_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (reservation_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(reservation_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(reservation_);
            reservation_ = -1;
        }
    }

    bool launch(std::vector<std::string> args, std::string* error) {
        int fds[2];
        if (::pipe(fds) != 0) return failed(error, "pipe failed");
        args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return failed(error, "cannot start " + args[0]);
        }
        // The number arrives, newline-terminated, once the server is ready.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
            char chunk[16];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, size_t(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            stop();
            return failed(error, args[0] + " did not report a display");
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    pid_t pid_ = -1;
    int reservation_ = -1;
    std::string display_;
    std::string log_;
};
