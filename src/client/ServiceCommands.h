#pragma once

// The desktop-service commands of velqor-client on an authenticated connection: clipboard
// pushes and the clipboard request, file upload, remote commands. Each returns an exit code
// and one line for the user; none prints.

#include <optional>
#include <string>

#include "client/Connection.h"
#include "protocol/Protocol.h"

namespace VQClient {

struct ServiceOutcome {
    int exitCode = 0;
    std::string message;
};

// FILE_TRANSFER payload: nameLen (u16 BE), dataLen (u32 BE), name, data.
VQP::Bytes buildFileTransfer(const std::string& name, VQP::ByteView data);

// "lock" -> 1, "sleep" -> 2, "screensaver" -> 3.
std::optional<uint8_t> remoteCommandCode(const std::string& word);

ServiceOutcome pushClipboardText(Connection& connection, const std::string& text);
ServiceOutcome pushClipboardImage(Connection& connection, const std::string& path);
// Sends FILE (under `name` when given, else its own file name).
ServiceOutcome sendFile(Connection& connection, const std::string& path, const std::string& name);
ServiceOutcome sendRemoteCommand(Connection& connection, uint8_t code);
// Asks for the server's clipboard and writes the data of the answer to `outPath`.
ServiceOutcome getClipboard(Connection& connection, const std::string& outPath, Deadline deadline);

}  // namespace VQClient
