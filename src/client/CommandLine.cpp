/*
 * Turns the argument list into one checked Options value, or the text of the first error met.
 * parseCommandLine reads the command and its operand, then offers each flag to applySwitch,
 * applySessionOption and applySendOption in that order; the last two report a bad value as a
 * failure and a flag they do not know as false. Timed actions and messages to send gather in two
 * lists, the first sorted by time at the end, the second left in the order typed. checkCombination
 * runs last, when the whole line is known. URLs and file paths are stored as given, without being
 * read.
 */
#include "client/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "client/Hex.h"
#include "client/InputMessages.h"
#include "client/PairingURL.h"

namespace VQClient {

namespace {

// The whole text must be a number: "1.5" gives 1.5, while "5s" leaves "s" unread and is refused.
// strtod also accepts "inf" and "nan", hence the finite check. Zero passes, so a caller that needs
// more than zero must test for it.
std::optional<double> parseSeconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// Decimal digits only, no sign or space. The limit of five characters keeps the value at 99999 or
// less, so the sum cannot overflow before it is compared with `max`. Leading zeros count towards
// the limit: "007" gives 7, "000007" is refused.
std::optional<unsigned> parseSmall(const std::string& text, unsigned max) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// Commands listed here take the argument right after their name as the operand, whatever it looks
// like, before option parsing starts.
bool hasOperand(Command command) {
    switch (command) {
        case Command::clipboardText:
        case Command::clipboardImage:
        case Command::clipboardGet:
        case Command::sendFile:
        case Command::remote:
            return true;
        default:
            return false;
    }
}

std::optional<Command> parseCommand(const std::string& text) {
    if (text == "pair") return Command::pair;
    if (text == "auth") return Command::auth;
    if (text == "ping") return Command::ping;
    if (text == "dump") return Command::dump;
    if (text == "stream") return Command::stream;
    if (text == "send") return Command::send;
    if (text == "clipboard-text") return Command::clipboardText;
    if (text == "clipboard-image") return Command::clipboardImage;
    if (text == "clipboard-get") return Command::clipboardGet;
    if (text == "send-file") return Command::sendFile;
    if (text == "remote") return Command::remote;
    return std::nullopt;
}

}  // namespace

Expected<TimedAction> parseTimedValue(TimedAction::Kind kind, const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos)
        return Expected<TimedAction>::failure("\"" + text + "\" is not VALUE@SECONDS");
    auto value = parseSmall(text.substr(0, at), 255);
    auto seconds = parseSeconds(text.substr(at + 1));
    if (!value || !seconds)
        return Expected<TimedAction>::failure("\"" + text + "\" is not VALUE@SECONDS");
    return TimedAction{kind, static_cast<uint8_t>(*value), *seconds};
}

// The text puts the duration first, the action puts it last: "2@10" stops reading at second 10 for
// 2 seconds. Without "@" both parts stay empty and share the error below.
Expected<TimedAction> parsePause(const std::string& text) {
    const size_t at = text.find('@');
    auto duration = at == std::string::npos ? std::nullopt : parseSeconds(text.substr(0, at));
    auto seconds = at == std::string::npos ? std::nullopt : parseSeconds(text.substr(at + 1));
    if (!duration || !seconds)
        return Expected<TimedAction>::failure("\"" + text + "\" is not DURATION@SECONDS");
    return TimedAction{TimedAction::Kind::pauseReading, 0, *seconds, *duration};
}

std::optional<uint8_t> parseTypeName(const std::string& text) {
    // Names are looked up by asking for the name of each possible byte value. The counter is wider
    // than a byte because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (unsigned raw = 0; raw <= 255; ++raw) {
        auto type = VQP::msgTypeFromRaw(static_cast<uint8_t>(raw));
        if (type && VQP::name(*type) == text) return static_cast<uint8_t>(raw);
    }
    // Numbers need not belong to a known type, so `send` can also send types the protocol does not
    // name. A single digit is padded to a full byte, 0x7 to "07"; a value of two bytes such as
    // 0x0102 is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        auto bytes = hexDecode(text.size() == 3 ? "0" + text.substr(2) : text.substr(2));
        if (bytes && bytes->size() == 1) return (*bytes)[0];
        return std::nullopt;
    }
    if (auto value = parseSmall(text, 255)) return static_cast<uint8_t>(*value);
    return std::nullopt;
}

namespace {

// Options of the connection, the recordings and the stream's timed actions:
// true when `flag` is one of them and `v` fits it, false when it is none.
Expected<bool> applySessionOption(Options& o, const std::string& flag, const std::string& v) {
    // Options with a single value overwrite it, so the last of a repeated flag counts; the timed
    // actions add up instead. A failure may leave `o` partly changed, which does no harm because
    // parseCommandLine then returns only the error.
    if (flag == "--host") {
        o.host = v;
    } else if (flag == "--port") {
        o.port = parsePort(v);
        if (!o.port) return Failure{"--port " + v + " is not 1..65535"};
    } else if (flag == "--fingerprint") {
        o.fingerprint = hexDecodeLoose(v);
        if (!o.fingerprint || o.fingerprint->size() != 32)
            return Failure{"--fingerprint needs 64 hex digits (SHA-256)"};
    } else if (flag == "--timeout") {
        auto s = parseSeconds(v);
        // parseSeconds lets 0 through, so the lower bound is tested here.
        if (!s || *s <= 0) return Failure{"--timeout needs seconds above 0"};
        o.timeoutSeconds = *s;
    } else if (flag == "--pin") {
        o.pin = v;
    } else if (flag == "--out") {
        o.outPath = v;
    } else if (flag == "--psk-file") {
        o.pskFile = v;
    } else if (flag == "--url") {
        o.url = v;
    } else if (flag == "--seconds") {
        o.seconds = parseSeconds(v);
        if (!o.seconds) return Failure{"--seconds needs a number of seconds"};
    } else if (flag == "--video") {
        o.videoPath = v;
    } else if (flag == "--audio") {
        o.audioPath = v;
    } else if (flag == "--frame-log") {
        o.frameLogPath = v;
    } else if (flag == "--quality" || flag == "--display-select") {
        auto kind =
            flag == "--quality" ? TimedAction::Kind::quality : TimedAction::Kind::displaySelect;
        // Values up to 255 are accepted for both kinds; whether a tier or display with that number
        // exists is not checked here.
        auto action = parseTimedValue(kind, v);
        if (!action) return Failure{flag + ": " + action.error()};
        o.actions.push_back(*action);
    } else if (flag == "--keyframe-at" || flag == "--ping-at") {
        auto s = parseSeconds(v);
        if (!s) return Failure{flag + " needs seconds"};
        auto kind = flag == "--keyframe-at" ? TimedAction::Kind::keyframe : TimedAction::Kind::ping;
        // Keyframe and ping actions carry no value, so that field is 0.
        o.actions.push_back({kind, 0, *s});
    } else if (flag == "--pause-reading") {
        auto action = parsePause(v);
        if (!action) return Failure{"--pause-reading: " + action.error()};
        o.actions.push_back(*action);
    } else if (flag == "--name" && o.command == Command::sendFile) {
        // The command is part of the condition: with any command but send-file, --name matches no
        // branch here or in applySendOption and is reported as an unknown option. --repeat works
        // the same way.
        o.fileName = v;
    } else if (flag == "--repeat" && o.command == Command::sendFile) {
        auto n = parseSmall(v, 1000);
        // parseSmall accepts 0, which would mean no upload at all.
        if (!n || *n == 0) return Failure{"--repeat needs 1..1000"};
        o.repeat = *n;
    } else if (flag == "--wait") {
        auto s = parseSeconds(v);
        if (!s) return Failure{"--wait needs seconds"};
        o.waitSeconds = *s;
    } else {
        // Not an error yet: parseCommandLine offers the flag to applySendOption next.
        return false;
    }
    return true;
}

// The messages `send` sends, in order: raw ones and input. `pointer` is where
// --scroll scrolls, the last --pointer or --click. True when `flag` is one of
// them and `v` fits it, false when it is none.
Expected<bool> applySendOption(Options& o, PointerArgs& pointer, const std::string& flag,
                               const std::string& v) {
    // Each entry of `sends` is one step. With a rawType it is a message of that type and its
    // payload; without one it is either raw bytes or a pause.
    if (flag == "--type") {
        auto raw = parseTypeName(v);
        if (!raw) return Failure{"--type " + v + " is not a message type name or 0xNN"};
        o.sends.push_back({raw, {}});
    } else if (flag == "--payload") {
        auto bytes = hexDecodeLoose(v);
        if (!bytes) return Failure{"--payload is not hex"};
        // For ping the payload is kept apart from `sends`, which checkCombination requires to be
        // empty for commands other than send.
        if (o.command == Command::ping) {
            o.pingPayload = *bytes;
        } else {
            // The payload completes the entry that --type just added. It is refused when the last
            // entry has no type (--raw, --pause) or already holds bytes, as after an earlier
            // non-empty --payload.
            if (o.sends.empty() || !o.sends.back().rawType || !o.sends.back().bytes.empty())
                return Failure{"--payload must follow its --type"};
            o.sends.back().bytes = *bytes;
        }
    } else if (flag == "--pointer" || flag == "--click") {
        const bool click = flag == "--click";
        // The second argument is the button mask used when the text names none: a click presses
        // the left button, a plain move presses nothing.
        auto args = parsePointerArgs(v, click ? 0x01 : 0x00);
        if (!args) return Failure{flag + ": " + args.error()};
        // Kept for later --scroll options: after "--pointer 0.5,0.5", "--scroll 0,3" scrolls at
        // the middle of the picture.
        pointer = *args;
        const auto raw = static_cast<uint8_t>(VQP::MsgType::pointer);
        o.sends.push_back({raw, pointerPayload(args->x, args->y, args->buttons, 0, 0)});
        // A click is two messages at the same point, the press above with its mask and this
        // release with mask 0.
        if (click) o.sends.push_back({raw, pointerPayload(args->x, args->y, 0, 0, 0)});
    } else if (flag == "--scroll") {
        auto lines = parseScrollArgs(v);
        if (!lines) return Failure{"--scroll: " + lines.error()};
        o.sends.push_back(
            {static_cast<uint8_t>(VQP::MsgType::pointer),
             pointerPayload(pointer.x, pointer.y, pointer.buttons, lines->first, lines->second)});
    } else if (flag == "--key") {
        auto key = parseKeyArgs(v);
        if (!key) return Failure{"--key: " + key.error()};
        const auto raw = static_cast<uint8_t>(VQP::MsgType::key);
        // With no direction given both conditions hold, so the key goes down and then up.
        // "4,0,down" sends only the press, and a later "4,0,up" has to release the key; other
        // options can stand between them.
        if (key->direction != KeyArgs::Direction::up)
            o.sends.push_back({raw, keyPayload(key->usage, key->modifiers, true)});
        if (key->direction != KeyArgs::Direction::down)
            o.sends.push_back({raw, keyPayload(key->usage, key->modifiers, false)});
    } else if (flag == "--text") {
        auto payload = textCommitPayload(v);
        if (!payload) return Failure{"--text: " + payload.error()};
        o.sends.push_back({static_cast<uint8_t>(VQP::MsgType::textCommit), *payload});
    } else if (flag == "--privacy") {
        if (v != "on" && v != "off") return Failure{"--privacy is on or off"};
        // The payload is a single byte, 1 for on and 0 for off.
        o.sends.push_back({static_cast<uint8_t>(VQP::MsgType::privacyMode),
                           VQP::Bytes{static_cast<uint8_t>(v == "on" ? 1 : 0)}});
    } else if (flag == "--pause") {
        auto s = parseSeconds(v);
        if (!s) return Failure{"--pause needs seconds"};
        // Neither type nor bytes, only the waiting time. It takes its place in the same list so
        // that the wait falls between the messages typed before and after it.
        o.sends.push_back({std::nullopt, {}, *s});
    } else if (flag == "--raw") {
        auto bytes = hexDecodeLoose(v);
        if (!bytes) return Failure{"--raw is not hex"};
        // Without a type the bytes stand for themselves rather than for a message's payload.
        o.sends.push_back({std::nullopt, *bytes});
    } else {
        return false;
    }
    return true;
}

// Flags that take no value; false when `flag` is none of them.
bool applySwitch(Options& o, const std::string& flag) {
    // Matched before a value is looked for, so a switch can be the last argument. A switch tied to
    // another command returns false and is then treated as a flag that needs a value.
    if (flag == "--print-frames") {
        o.printFrames = true;
    } else if (flag == "--no-auth") {
        o.noAuth = true;
    } else if (flag == "--frame-times" && o.command == Command::stream) {
        o.frameTimes = true;
    } else if (flag == "--ping" && o.command == Command::sendFile) {
        o.pingAfter = true;
    } else {
        return false;
    }
    return true;
}

// What the options of one command line must agree on.
Expected<void> checkCombination(const Options& o) {
    // Pairing creates the key rather than using one, and `send --no-auth` skips authentication;
    // the other commands need a key.
    const bool usesKey = o.command != Command::pair && !(o.command == Command::send && o.noAuth);
    if (!o.url.empty() && !o.pskFile.empty()) return Failure{"give --psk-file or --url, not both"};
    const bool pairByURL = o.command == Command::pair && !o.url.empty();
    // The URL can stand in for --host and --port only where it is used, for its key or for
    // pairing. `send --no-auth --url ...` therefore still needs both, while `ping --url ...` needs
    // neither.
    if (o.url.empty() || !(usesKey || pairByURL)) {
        if (o.host.empty()) return Failure{"--host is required"};
        if (!o.port) return Failure{"--port is required"};
    }
    if (pairByURL && !o.pin.empty()) return Failure{"pair by --pin or by --url, not both"};
    // Only the length is tested, not which characters they are.
    if (o.command == Command::pair && !pairByURL && o.pin.size() != 6)
        return Failure{"pair needs --pin with the six characters the server shows, or --url"};
    if (o.command == Command::stream) {
        // Tests that the option was given, not its size: "--seconds 0" passes.
        if (!o.seconds) return Failure{"stream needs --seconds"};
        if (o.videoPath.empty()) return Failure{"stream needs --video FILE"};
    }
    if (o.command != Command::stream && !o.frameLogPath.empty())
        return Failure{"--frame-log belongs to stream"};
    if (o.command != Command::stream && !o.actions.empty())
        return Failure{
            "--quality, --display-select, --keyframe-at, --ping-at and --pause-reading belong to "
            "stream"};
    // The operand is free text until here; the comparison is exact, so "Lock" is refused.
    if (o.command == Command::remote && o.operand != "lock" && o.operand != "sleep" &&
        o.operand != "screensaver")
        return Failure{"remote needs lock, sleep or screensaver"};
    if (o.command == Command::send && o.sends.empty())
        return Failure{"send needs --type, --raw or an input option"};
    // A ping's --payload does not trip this check, because applySendOption stores it outside
    // `sends`.
    if (o.command != Command::send && (!o.sends.empty() || o.noAuth))
        return Failure{"--type, --raw, the input options and --no-auth belong to send"};
    return {};
}

}  // namespace

Expected<Options> parseCommandLine(const std::vector<std::string>& args) {
    // The program name must not be in the list: args[0] is the command.
    if (args.empty()) return Failure{"no command given"};
    Options o;
    auto command = parseCommand(args[0]);
    if (!command) return Failure{"unknown command \"" + args[0] + "\""};
    o.command = *command;
    // Index of the first option: 1, or 2 when an operand follows the command.
    size_t first = 1;
    if (hasOperand(o.command)) {
        if (args.size() < 2) return Failure{args[0] + " needs its operand first"};
        o.operand = args[1];
        first = 2;
    }

    // Lives outside the loop because a --scroll refers back to the pointer position of an earlier
    // option.
    PointerArgs pointer;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Switches go first: taking a value for one would swallow the next flag. The command is
        // already set, which the flags tied to one command rely on.
        if (applySwitch(o, flag)) continue;
        if (i + 1 >= args.size()) return Failure{flag + " needs a value"};
        // The next argument is taken as the value even if it starts with dashes: "--text --ping"
        // sends the text "--ping". Negative scroll amounts get through for the same reason.
        const std::string& value = args[++i];
        auto session = applySessionOption(o, flag, value);
        // Two separate questions: the Expected tells whether the value was good, the bool inside
        // it whether the flag was known.
        if (!session) return Failure{session.error()};
        if (*session) continue;
        auto send = applySendOption(o, pointer, flag, value);
        if (!send) return Failure{send.error()};
        if (!*send) return Failure{"unknown option " + flag};
    }
    // Stable, so actions set for the same second keep the order typed: "--ping-at 5 --quality 2@1
    // --keyframe-at 5" becomes quality, ping, keyframe. The comparison needs times that are not
    // NaN, which parseSeconds guarantees.
    std::stable_sort(
        o.actions.begin(), o.actions.end(),
        [](const TimedAction& a, const TimedAction& b) { return a.atSeconds < b.atSeconds; });
    // Must wait for the end of the loop, since options come in any order and --no-auth, for one,
    // may follow the --url it affects.
    if (auto agreed = checkCombination(o); !agreed) return Failure{agreed.error()};
    return o;
}

std::string usageText() {
    // A raw string, printed with its line breaks and spaces as they stand; a closing parenthesis
    // directly followed by a double quote would end it early. The text is not built from the
    // parsers above, so a changed flag, default or range has to be changed here too, such as the
    // click mask of 1 set in applySendOption.
    return R"(usage: velqor-client COMMAND [options]

Commands:
  pair   --host H --port P --pin NNNNNN [--out FILE]
  pair   --url 'velqor://pair?...' [--out FILE]
         Pairs by PIN, or by the pairing URL (its key is proven to the server first);
         stores the key (64 hex digits + LF, mode 0600) in FILE (default
         ${XDG_CONFIG_HOME:-~/.config}/velqor-client/psk), host, port and MAC in FILE.info
         and the server certificate's SHA-256 in FILE.fp. Later connections with FILE
         refuse any other certificate. A URL's fp is checked in the TLS handshake.
  auth   --host H --port P [--psk-file F | --url 'velqor://pair?...']
         Authenticates and checks that the server proves the key, then says goodbye.
  ping   (auth options) [--payload HEX]       PING after authenticating; prints the PONG seq.
  dump   (auth options) [--seconds N]         Prints every received frame.
  stream (auth options) --seconds N --video OUT.h264 [--audio OUT.wav] [--frame-log FILE]
         [--quality TIER@S]... [--display-select INDEX@S]... [--keyframe-at S]...
         [--pause-reading D@S]... [--ping-at S]... [--frame-times]
         Records H.264 Annex B and float WAV; prints stats every second and a summary.
         --frame-log writes a line per video frame: arrival (CLOCK_MONOTONIC us), pts (us),
         keyframe 0/1, NAL bytes, latency in us ("-" when the pts is not this host's clock).
         --ping-at sends a PING at S; its PONG prints "pong at=T videos=N" (VIDEO frames
         received so far: none in between means a still screen, not a stalled stream).
         --frame-times prints "video arrival_us=A pts_us=P keyframe=K" per VIDEO frame
         (A on this host's CLOCK_MONOTONIC).
         --pause-reading stops reading for D seconds at S (a stalled phone), then sends a
         PING and prints how long the PONG and the first fresh video frame took.
  send   (auth options) [--no-auth] [--wait S] (--type NAME|0xNN [--payload HEX] | --raw HEX)...
         Sends the frames (or raw bytes) in order, then prints what comes back for S seconds.
  clipboard-text TEXT (auth options)      Places TEXT on the server's clipboard.
  clipboard-image FILE (auth options)     Places the image in FILE on the server's clipboard.
  clipboard-get OUT (auth options)        Writes the server's clipboard (text or image) to OUT.
  send-file FILE (auth options) [--name NAME] [--repeat N] [--ping]
         Uploads FILE (at most 16 MiB) under its own name or NAME, N times back to back;
         --ping sends a PING right behind it and prints the round trip.
  remote lock|sleep|screensaver (auth options)   Asks the server to run the command.
         Input options, sent in order among the frames:
           --pointer X,Y[,BUTTONS]   POINTER at fractions of the picture shown, button mask
                                     (1 left, 2 right, 4 middle; default 0)
           --click X,Y[,BUTTONS]     press (default 1) and release at X,Y
           --scroll H,V              scroll lines at the last pointer position
           --key USAGE[,MODS[,down|up]]  HID usage and modifier byte (1 Shift, 2 Control,
                                     4 Option, 8 Command); down and up unless one is given
           --text TEXT               TEXT_COMMIT of TEXT (UTF-8)
           --privacy on|off          PRIVACY_MODE
           --pause S                 wait S seconds (answers are printed meanwhile)

Common options:
  --host H --port P     server address (with --url they default to the URL's)
  --fingerprint HEX     refuse a server whose certificate SHA-256 differs (instead of
                        the one pinned at pairing or given by the URL)
  --timeout S           limit for connecting and for each answer (default 10)
  --print-frames        print every received frame: type, flags, seq, length

Exit status: 0 ok, 1 usage or local file error, 2 connection/TLS failure or time-out,
3 server refused the key, 4 server could not prove the key, 5 pairing refused,
6 server broke the protocol or ended the session with an error.
)";
}

}  // namespace VQClient
