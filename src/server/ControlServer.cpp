#include "server/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/Log.h"
#include "base/Paths.h"
#include "protocol/FingerprintText.h"

namespace {

constexpr size_t kMaxLine = 256;
constexpr int kReadTimeoutMs = 2000;

std::string errnoText() {
    return std::strerror(errno);
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The folder must be ours, a real folder, and closed to everyone else.
Expected<void> ensurePrivateFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"control: cannot create " + dir + ": " + errnoText()};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Failure{"control: " + dir + " is not a folder of this user — local control off"};
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return Failure{"control: cannot protect " + dir + ": " + errnoText()};
    return {};
}

// True when a server answers on `path`.
bool someoneListens(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return alive;
}

const char* kUsage = "pin, pin-stop, regenerate-psk, pairing-url, status, show-qr, show-pin";

bool isCommand(const std::string& line) {
    for (const char* c :
         {"pin", "pin-stop", "regenerate-psk", "pairing-url", "status", "show-qr", "show-pin"}) {
        if (line == c) return true;
    }
    return false;
}

}  // namespace

std::string controlReply(const std::string& line, const ControlActions& actions) {
    if (line == "pin") {
        auto pin = actions.startPinPairing ? actions.startPinPairing() : std::nullopt;
        if (!pin) return "error: PIN pairing could not start\n";
        auto fingerprint = actions.certFingerprint ? actions.certFingerprint() : std::nullopt;
        if (!fingerprint) return *pin + "\n";
        return *pin + "\ncertificate " + fingerprintShortForm(*fingerprint) + "\n";
    }
    if (line == "pin-stop") {
        if (actions.stopPinPairing) actions.stopPinPairing();
        return "PIN pairing stopped\n";
    }
    if (line == "regenerate-psk") {
        if (!actions.regeneratePSK) return "error: not available\n";
        if (auto regenerated = actions.regeneratePSK(); !regenerated) {
            return "error: key not regenerated (" + regenerated.error() +
                   "); the old key stays in use\n";
        }
        return "PSK regenerated; every session ended\n";
    }
    if (line == "pairing-url") {
        if (!actions.pairingURL) return "error: not available\n";
        return actions.pairingURL() + "\n";
    }
    if (line == "status") {
        if (!actions.status) return "error: not available\n";
        return actions.status();
    }
    if (line == "show-qr" || line == "show-pin") {
        const auto& show = line == "show-qr" ? actions.showPairingQR : actions.showPinWindow;
        if (!show || !show()) return "error: no display to show it on\n";
        return line == "show-qr" ? "QR panel shown\n" : "PIN window shown\n";
    }
    return std::string("error: unknown command (commands: ") + kUsage + ")\n";
}

std::string statusText(uint16_t port, const std::optional<std::string>& fingerprint,
                       bool authenticated, size_t pending, bool pairingOpen) {
    return "port=" + std::to_string(port) + "\nfingerprint=" + fingerprint.value_or("none") +
           "\nauthenticated=" + (authenticated ? "yes" : "no") +
           "\npending=" + std::to_string(pending) +
           "\npairing=" + (pairingOpen ? "open" : "closed") + "\n";
}

std::string controlDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/velqor";
    return Paths::supportDirectory();
}

std::string controlSocketPath() {
    return controlDirectory() + "/control.sock";
}

ControlServer::ControlServer(std::string socketPath, ControlActions actions)
    : path_(std::move(socketPath)), actions_(std::move(actions)) {}

ControlServer::~ControlServer() {
    stop();
}

Expected<void> ControlServer::start() {
    if (thread_.joinable()) return {};
    sockaddr_un address;
    if (!fillAddress(path_, address))
        return Failure{"control: socket path too long: " + path_ + " — local control off"};
    auto folder = ensurePrivateFolder(std::filesystem::path(path_).parent_path().string());
    if (!folder) return folder;
    if (someoneListens(path_))
        return Failure{"control: " + path_ + " is served by another server — local control off"};
    ::unlink(path_.c_str());  // a stale socket of an earlier run
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        Failure failure{"control: cannot listen on " + path_ + ": " + errnoText()};
        stop();
        return failure;
    }
    thread_ = std::thread([this] { run(); });
    vqLog("local control on " + path_);
    return {};
}

void ControlServer::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        ssize_t ignored = ::write(wake_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ControlServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            vqLog("control: poll failed: " + errnoText());
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void ControlServer::serve(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        vqLog("control: refused peer uid " + std::to_string(peer.uid));
        return;
    }
    std::string line;
    char chunk[128];
    while (line.find('\n') == std::string::npos && line.size() <= kMaxLine) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kReadTimeoutMs) <= 0) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        line.append(chunk, static_cast<size_t>(n));
    }
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) line.clear();
    vqLog("control: " + (isCommand(line) ? line : std::string("unknown command")));
    const std::string reply = controlReply(line, actions_);
    for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}
