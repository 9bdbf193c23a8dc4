// Running /usr/bin/openssl as a child process for TLSCertManager.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/Expected.h"
#include "base/Log.h"
#include "keys/TLSCertManager.h"
#include "keys/Utf8.h"

extern char** environ;

namespace TLSCertManager {

namespace {

// More standard error than any message worth logging; the rest is drained and dropped.
constexpr size_t kMaxStderrKept = 64 * 1024;
constexpr size_t kStderrLoggedChars = 200;

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeWrite() {
        ::close(write);
        write = -1;
    }
};

// The child's environment: ours, with `env` entries added or replacing.
std::vector<std::string> mergedEnvironment(const Env& env) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const size_t eq = entry.find('=');
        if (env.count(entry.substr(0, eq)) != 0) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reaches end of file, keeping the start of
// standard error. A child that writes a lot can therefore never block on a
// full pipe while we wait for it.
// Returns whether standard error was cut short.
bool drain(int outFd, int errFd, std::string& stderrText) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    bool cut = false;
    char buf[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return cut;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                p.fd = -1;
                --open;
                continue;
            }
            if (p.fd == errFd) {
                const size_t room = kMaxStderrKept - stderrText.size();
                cut = cut || static_cast<size_t>(n) > room;
                stderrText.append(buf, std::min(static_cast<size_t>(n), room));
            }
        }
    }
    return cut;
}

// Starts `executable` with standard output and error on the pipes' write
// ends and standard input on /dev/null. The pid, or "<name> spawn failed: ...".
Expected<pid_t> spawnChild(const std::string& executable, const std::string& name,
                           const std::vector<std::string>& args, const std::optional<Env>& env,
                           const Pipe& out, const Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child never reads input: it gets /dev/null rather than our terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    argStrings.push_back(executable);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argStrings);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (env) {
        envStrings = mergedEnvironment(*env);
        envp = pointers(envStrings);
    }

    // Signal dispositions set to "ignore" and the blocked mask survive exec;
    // the child starts with neither (an ignored SIGPIPE or a blocked SIGTERM
    // of the server must not change how openssl behaves).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(),
                                 env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The environment may carry a passphrase; do not leave it in freed memory.
    for (std::string& s : envStrings) std::fill(s.begin(), s.end(), '\0');
    if (rc != 0) return Failure{name + " spawn failed: " + std::strerror(rc)};
    return pid;
}

// The child's exit status or 128 + the signal that ended it; "<name> wait
// failed: ..." when it cannot be waited for.
Expected<int32_t> waitForExit(pid_t pid, const std::string& name) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Failure{name + " wait failed: " + std::strerror(errno)};
    }
    return WIFEXITED(status)     ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : -1;
}

// One line with the start of what a failed child wrote to standard error.
void logStderr(const std::string& name, const std::vector<std::string>& args,
               std::string stderrText, bool cut) {
    // A cut may split a character; only then is a partial one dropped.
    if (cut) stderrText.resize(Utf8::completePrefixLength(stderrText));
    std::optional<std::u32string> text = Utf8::decode(stderrText);
    if (!text || text->empty()) return;
    const std::u32string_view head = std::u32string_view(*text).substr(0, kStderrLoggedChars);
    vqLog(name + " " + (args.empty() ? std::string("?") : args.front()) +
          " stderr: " + Utf8::encode(head));
}

}  // namespace

int32_t runProgram(const std::string& executable, const std::vector<std::string>& args,
                   const std::optional<Env>& env) {
    const size_t slash = executable.rfind('/');
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);

    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        vqLog(name + " spawn failed: pipe: " + std::strerror(errno));
        return -1;
    }
    const Expected<pid_t> pid = spawnChild(executable, name, args, env, out, err);
    if (!pid) {
        vqLog(pid.error());
        return -1;
    }

    out.closeWrite();
    err.closeWrite();
    std::string stderrText;
    const bool cut = drain(out.read, err.read, stderrText);
    // Closed before waiting, so that even after a failed poll the child cannot
    // block on a full pipe.
    ::close(out.read);
    ::close(err.read);
    out.read = err.read = -1;

    const Expected<int32_t> exited = waitForExit(*pid, name);
    if (!exited) vqLog(exited.error());
    // What the child wrote still tells why, even when its end could not be read.
    const int32_t exitStatus = exited ? *exited : -1;
    if (exitStatus != 0) logStderr(name, args, std::move(stderrText), cut);
    return exitStatus;
}

int32_t runOpenssl(const std::vector<std::string>& args, const std::optional<Env>& env) {
    return runProgram("/usr/bin/openssl", args, env);
}

}  // namespace TLSCertManager
