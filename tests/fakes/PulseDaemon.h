#pragma once

// A private PulseAudio daemon for one test: started through
// tests/integration/pulse_env.sh (the same helper the process tests source),
// with a null sink "speakers" as the default output. Build with
//   target_compile_definitions(<test> PRIVATE
//       VQ_PULSE_ENV_SCRIPT="${PROJECT_SOURCE_DIR}/tests/integration/pulse_env.sh")
//
//   PulseDaemon pulse;                       // starts it (about 0.3 s)
//   ASSERT_TRUE(pulse.ok()) << pulse.error();
//   pulse.exportServer();                    // PULSE_SERVER for this process and children
//   pid_t tone = pulse.spawn("paplay " + wav);
//   ...; PulseDaemon::kill(tone);
// The destructor stops the daemon and removes its folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef VQ_PULSE_ENV_SCRIPT
#error "define VQ_PULSE_ENV_SCRIPT as the path of tests/integration/pulse_env.sh"
#endif

class PulseDaemon {
public:
    PulseDaemon() {
        char pattern[] = "/tmp/vq-pulse-test.XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        std::string out;
        // This process owns the daemon: if it dies before the destructor, so does the daemon.
        int status = run("bash '" + std::string(VQ_PULSE_ENV_SCRIPT) + "' start '" + dir_ + "' " +
                             std::to_string(getpid()),
                         &out);
        if (status != 0) {
            error_ = "pulse_env.sh start failed (" + std::to_string(status) + "): " + out;
            return;
        }
        server_ = "unix:" + dir_ + "/native";
        ok_ = true;
    }

    ~PulseDaemon() {
        if (dir_.empty()) return;
        run("bash '" + std::string(VQ_PULSE_ENV_SCRIPT) + "' stop '" + dir_ + "'", nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Stops the daemon and starts a fresh one on the same socket, as a desktop
    // session restarts its sound server: every client of the old one loses it.
    bool restart() {
        run("bash '" + std::string(VQ_PULSE_ENV_SCRIPT) + "' stop '" + dir_ + "'", nullptr);
        std::string out;
        int status = run("VQ_PULSE_RESTART=1 bash '" + std::string(VQ_PULSE_ENV_SCRIPT) +
                             "' start '" + dir_ + "' " + std::to_string(getpid()),
                         &out);
        if (status != 0)
            error_ = "pulse_env.sh start failed (" + std::to_string(status) + "): " + out;
        return ok_ = status == 0;
    }

    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& server() const { return server_; }  // "unix:<dir>/native"
    const std::string& dir() const { return dir_; }        // scratch space, removed at the end

    // Makes this process's sound clients, and the children it starts, use the daemon.
    void exportServer() const { setenv("PULSE_SERVER", server_.c_str(), 1); }

    // Runs a shell command with PULSE_SERVER set to the daemon; stdout (and
    // stderr) into `out`. Returns the exit status.
    int sh(const std::string& command, std::string* out = nullptr) const {
        return run("PULSE_SERVER='" + server_ + "' " + command, out);
    }

    // Starts a shell command in the background with PULSE_SERVER set.
    pid_t spawn(const std::string& command) const {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("PULSE_SERVER", server_.c_str(), 1);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid;
    }

    static void kill(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

private:
    static int run(const std::string& command, std::string* out) {
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (!pipe) return -1;
        std::array<char, 4096> chunk;
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            if (out) out->append(chunk.data(), n);
        }
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool ok_ = false;
    std::string error_;
    std::string dir_;
    std::string server_;
};
