/*
 * Turns each desktop-service command into one frame on an already authenticated connection. The
 * commands that push something build a payload, reading a file first where one is named, and pass
 * it to sent(), which makes the outcome. Only getClipboard waits for a reply, and it checks that
 * reply before it touches the output file. Local file and name problems give kExitUsage, failed
 * sends kExitConnection.
 */
#include "client/ServiceCommands.h"

#include <fstream>
#include <iterator>

#include "client/Session.h"

namespace VQClient {

namespace {

constexpr size_t kMaxFileData = 0x1000000;

Expected<VQP::Bytes> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Failure{"cannot read " + path};
    VQP::Bytes data;
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return Failure{"cannot read " + path};
    return data;
}

// Success means that send() took the frame; no answer from the server is awaited. The size in the
// message is that of the whole payload: a 5-byte name with 10 bytes of data gives "sent
// fileTransfer 21B".
ServiceOutcome sent(Connection& connection, VQP::MsgType type, VQP::ByteView payload,
                    const std::string& what) {
    if (auto delivered = connection.send(type, payload); !delivered)
        return {kExitConnection, "send failed: " + delivered.error()};
    return {kExitOk, "sent " + what + " " + std::to_string(payload.size()) + "B"};
}

}  // namespace

VQP::Bytes buildFileTransfer(const std::string& name, VQP::ByteView data) {
    VQP::Bytes out;
    out.reserve(6 + name.size() + data.size());
    // The casts drop high bits, so a caller must keep the name below 65536 bytes and the data
    // below 4 GiB. The limits in sendFile are far lower.
    const auto nameLen = static_cast<uint16_t>(name.size());
    const auto dataLen = static_cast<uint32_t>(data.size());
    out.push_back(static_cast<uint8_t>(nameLen >> 8));
    out.push_back(static_cast<uint8_t>(nameLen));
    // Highest byte first: a length of 0x00012345 goes out as 00 01 23 45.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(dataLen >> shift));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<uint8_t> remoteCommandCode(const std::string& word) {
    if (word == "lock") return 1;
    if (word == "sleep") return 2;
    if (word == "screensaver") return 3;
    return std::nullopt;
}

ServiceOutcome pushClipboardText(Connection& connection, const std::string& text) {
    VQP::Bytes payload(text.begin(), text.end());
    return sent(connection, VQP::MsgType::clipboardText, payload, "clipboardText");
}

ServiceOutcome pushClipboardImage(Connection& connection, const std::string& path) {
    auto data = readFile(path);
    if (!data) return {kExitUsage, data.error()};
    return sent(connection, VQP::MsgType::clipboardImage, *data, "clipboardImage");
}

ServiceOutcome sendFile(Connection& connection, const std::string& path, const std::string& name) {
    auto data = readFile(path);
    if (!data) return {kExitUsage, data.error()};
    if (data->size() > kMaxFileData) return {kExitUsage, path + " is larger than 16 MiB"};
    std::string fileName = name;
    if (fileName.empty()) {
        // "/tmp/a.txt" gives "a.txt"; a path without a slash is used whole.
        const size_t slash = path.rfind('/');
        fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (fileName.empty() || fileName.size() > 255)
        return {kExitUsage, "the file name must be 1 to 255 bytes"};
    return sent(connection, VQP::MsgType::fileTransfer, buildFileTransfer(fileName, *data),
                "fileTransfer");
}

ServiceOutcome sendRemoteCommand(Connection& connection, uint8_t code) {
    const uint8_t payload[1] = {code};
    return sent(connection, VQP::MsgType::remoteCommand, payload, "remoteCommand");
}

ServiceOutcome getClipboard(Connection& connection, const std::string& outPath, Deadline deadline) {
    if (auto sent = connection.send(VQP::MsgType::clipboardRequest, {}); !sent)
        return {kExitConnection, "send failed: " + sent.error()};
    // With a null handler, other frames that arrive before the answer are dropped.
    auto awaited = awaitFrame(connection, VQP::MsgType::clipboardPayload, deadline, nullptr);
    if (!awaited) return {kExitConnection, "no clipboardPayload: " + awaited.error()};
    if (!awaited->frame) return {kExitProtocol, "server ended the session: bye " + awaited->bye};
    const VQP::Bytes& p = awaited->frame->payload;
    // The first byte gives the kind, 1 for text and 2 for image, and at least one data byte must
    // follow it.
    if (p.size() < 2 || (p[0] != 0x01 && p[0] != 0x02))
        return {kExitProtocol, "malformed clipboardPayload of " + std::to_string(p.size()) + "B"};
    // Opened only after the reply has passed its checks, so a failed request leaves an existing
    // file as it was.
    std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(p.data() + 1),
               static_cast<std::streamsize>(p.size() - 1));
    file.close();
    // Closing flushes the buffer and the stream remembers earlier failures, so this one test
    // covers the open, the write and the flush.
    if (!file) return {kExitUsage, "cannot write " + outPath};
    return {kExitOk, std::string("clipboard ") + (p[0] == 0x01 ? "text " : "image ") +
                         std::to_string(p.size() - 1) + "B -> " + outPath};
}

}  // namespace VQClient
