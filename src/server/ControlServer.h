#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/Expected.h"

// Local control of the running server for users without a tray (SSH) and for
// tests: the menu bar's actions over a Unix socket. The socket lives in a
// 0700 folder, has mode 0600, and only peers of our own uid are served. One
// command line in, a text reply out, then the connection closes.

// What the commands do; wired by start-up to the same operations the menu
// bar uses. They run on the control thread.
struct ControlActions {
    // The PIN; nothing when none could be drawn (the server logged why).
    std::function<std::optional<std::string>()> startPinPairing;
    std::function<void()> stopPinPairing;
    // Key file and server, as the menu does; a failure leaves the old key in
    // the file and in use.
    std::function<Expected<void>()> regeneratePSK;
    std::function<std::string()> pairingURL;
    // The certificate's SHA-256 (64 hex digits) shown in short beside the PIN,
    // so the user can compare it with the phone's; nothing when unreadable.
    std::function<std::optional<std::string>()> certFingerprint;
    std::function<std::string()> status;  // "port=...\nfingerprint=...\n..."
    // Open the QR panel / the PIN window on the desktop; false when there is
    // no display to show them on.
    std::function<bool()> showPairingQR;
    std::function<bool()> showPinWindow;
};

// The reply to one command line ("pin", "pin-stop", "regenerate-psk",
// "pairing-url", "status", "show-qr", "show-pin"). Failures start with "error: ". "pin" answers the
// PIN on its own first line, then "certificate <short fingerprint>".
std::string controlReply(const std::string& line, const ControlActions& actions);

// The status reply: one "key=value" line each for port, fingerprint,
// authenticated (yes/no), pending and pairing (open/closed).
std::string statusText(uint16_t port, const std::optional<std::string>& fingerprint,
                       bool authenticated, size_t pending, bool pairingOpen);

// $XDG_RUNTIME_DIR/velqor when that is set, else the support folder.
std::string controlDirectory();
std::string controlSocketPath();

class ControlServer {
public:
    ControlServer(std::string socketPath, ControlActions actions);
    ~ControlServer();  // stop()

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the folder and the socket and starts serving; fails with the
    // line why local control is off (the folder or socket cannot be made, or
    // another live server owns the socket).
    Expected<void> start();
    // Stops serving and removes the socket. Idempotent.
    void stop();

private:
    void run();
    void serve(int fd);

    std::string path_;
    ControlActions actions_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};
