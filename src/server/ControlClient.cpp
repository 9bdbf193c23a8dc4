// `velqor-server ctl`: the client side of the local control socket.
#include "server/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "server/ControlServer.h"

namespace {

constexpr int kReplyTimeoutMs = 10000;

int usage() {
    std::fprintf(stderr,
                 "usage: velqor-server ctl <command> [--yes]\n"
                 "commands:\n"
                 "  pin             open the 60-second PIN pairing window; print the PIN and the\n"
                 "                  certificate's short fingerprint to compare on the phone\n"
                 "  pin-stop        close the PIN pairing window\n"
                 "  regenerate-psk  replace the pre-shared key (asks first unless --yes)\n"
                 "  pairing-url     print the pairing URL (it contains the key)\n"
                 "  qr              print the pairing URL as a QR code to scan, then the URL\n"
                 "  status          port, certificate fingerprint, sessions\n"
                 "  show-qr         open the QR panel on the desktop (it offers the PIN window)\n"
                 "  show-pin        open the PIN pairing window on the desktop\n");
    return 2;
}

// The user's answer to the regeneration question on the terminal.
bool confirmRegeneration() {
    std::fprintf(stderr,
                 "Regenerate the pre-shared key? Every paired client will have to pair again. "
                 "[y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

Expected<std::string> sendControlCommand(const std::string& socketPath,
                                         const std::string& command) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return Failure{"socket path too long: " + socketPath};
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Failure failure{"no server answers at " + socketPath + ": " + std::strerror(errno)};
        if (fd >= 0) ::close(fd);
        return failure;
    }
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        Failure failure{std::string("cannot send the command: ") + std::strerror(errno)};
        ::close(fd);
        return failure;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kReplyTimeoutMs) <= 0) {
            ::close(fd);
            return Failure{"no reply from the server"};
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) return Failure{"the server closed the connection without a reply"};
    return reply;
}

namespace {

int printPairingQR(const TerminalQRDrawer& drawQR) {
    auto reply = sendControlCommand(controlSocketPath(), "pairing-url");
    if (!reply) {
        std::fprintf(stderr, "velqor-server ctl: %s\n", reply.error().c_str());
        return 1;
    }
    if (reply->rfind("error: ", 0) == 0) {
        std::fwrite(reply->data(), 1, reply->size(), stdout);
        return 1;
    }
    std::string url = *reply;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    auto drawing = drawQR ? drawQR(url) : std::nullopt;
    if (!drawing) {
        std::fprintf(stderr, "velqor-server ctl: the pairing URL does not fit a QR code\n");
        return 1;
    }
    std::fputs(drawing->c_str(), stdout);
    std::fputs((url + "\n").c_str(), stdout);
    return 0;
}

}  // namespace

int runControlClient(const std::vector<std::string>& args, const TerminalQRDrawer& drawQR) {
    std::string command;
    bool yes = false;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--yes") {
            yes = true;
        } else if (command.empty() && !args[i].starts_with("-")) {
            command = args[i];
        } else {
            return usage();
        }
    }
    if (command.empty()) return usage();
    if (command == "qr") return printPairingQR(drawQR);
    if (command == "regenerate-psk" && !yes) {
        if (!::isatty(STDIN_FILENO)) {
            std::fprintf(stderr,
                         "velqor-server ctl: regenerate-psk replaces the key of every paired "
                         "client; confirm on a terminal or add --yes\n");
            return 2;
        }
        if (!confirmRegeneration()) {
            std::fprintf(stderr, "key not changed\n");
            return 1;
        }
    }
    auto reply = sendControlCommand(controlSocketPath(), command);
    if (!reply) {
        std::fprintf(stderr, "velqor-server ctl: %s\n", reply.error().c_str());
        return 1;
    }
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    return reply->rfind("error: ", 0) == 0 ? 1 : 0;
}
