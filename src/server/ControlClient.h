#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Expected.h"

// `velqor-server ctl`: the client side of the local control socket
// (ControlServer.h).

// Sends `command` to the server at `socketPath` and returns the reply, or why
// the server cannot be reached or did not answer.
Expected<std::string> sendControlCommand(const std::string& socketPath, const std::string& command);

// Draws a pairing URL as a QR code for the terminal; nothing on failure.
using TerminalQRDrawer = std::function<std::optional<std::string>(const std::string& url)>;

// `velqor-server ctl <command> [--yes]`; returns the process exit status.
// regenerate-psk asks on the terminal first unless --yes is given; qr asks for
// the pairing URL and prints it drawn by `drawQR`, then the URL itself.
int runControlClient(const std::vector<std::string>& args, const TerminalQRDrawer& drawQR = {});
