#pragma once

// velqor-client's command line: a subcommand and its options, parsed into plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

enum class Command {
    pair,
    auth,
    ping,
    dump,
    stream,
    send,
    clipboardText,
    clipboardImage,
    clipboardGet,
    sendFile,
    remote
};

// Something the stream command sends at a time counted from AUTH_OK.
struct TimedAction {
    enum class Kind { quality, displaySelect, keyframe, pauseReading, ping };
    Kind kind;
    uint8_t value = 0;  // tier or display index; unused for keyframe and ping
    double atSeconds = 0;
    double forSeconds = 0;  // pauseReading only
    bool operator==(const TimedAction&) const = default;
};

// One thing the send command puts on the wire.
struct SendItem {
    std::optional<uint8_t> rawType;  // a frame of this type byte with `bytes` as payload
    VQP::Bytes bytes;                // ...or, without a type, these bytes unframed
    double pauseSeconds = 0;         // ...or, with neither, a pause before the next item
};

struct Options {
    Command command = Command::auth;
    std::string host;
    std::optional<uint16_t> port;
    std::optional<VQP::Bytes> fingerprint;
    double timeoutSeconds = 10;
    bool printFrames = false;

    std::string pin;      // pair
    std::string outPath;  // pair; default key path when empty
    std::string pskFile;  // auth and later
    std::string url;      // auth and later, instead of pskFile

    std::optional<VQP::Bytes> pingPayload;
    std::optional<double> seconds;  // dump, stream
    std::string videoPath, audioPath;
    std::string frameLogPath;          // stream: one line per VIDEO frame (arrival, pts, latency)
    std::vector<TimedAction> actions;  // sorted by time, stable
    bool frameTimes = false;           // stream: a line per VIDEO with its arrival time

    std::vector<SendItem> sends;
    bool noAuth = false;
    double waitSeconds = 2;

    // The desktop-service commands' operand: the text, a file, the output file or the
    // remote command's word.
    std::string operand;
    std::string fileName;    // send-file --name
    bool pingAfter = false;  // send-file --ping: a PING right behind the upload
    unsigned repeat = 1;     // send-file --repeat: the same upload N times back to back
};

// argv without the program name.
Expected<Options> parseCommandLine(const std::vector<std::string>& args);

// "2@1.5" -> {2, 1.5}: a value 0..255 and a time of 0 seconds or more.
Expected<TimedAction> parseTimedValue(TimedAction::Kind kind, const std::string& text);

// "10@3" -> pause reading at 3 s for 10 s; both 0 or more.
Expected<TimedAction> parsePause(const std::string& text);

// "quality", "0x13", "19" -> the type byte; names are the catalogue's case names.
std::optional<uint8_t> parseTypeName(const std::string& text);

std::string usageText();

}  // namespace VQClient
