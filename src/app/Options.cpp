/*
 * Turns the command line into Options and builds the texts start-up prints. Values are looked up
 * by name through arg, then numbers go through one strict digit parser that both parsePort and
 * parseInt64 narrow to their own range. A number that is missing or malformed falls back to its
 * default without an error. infoRequest walks the arguments separately, stepping over option
 * values, so it can be asked before any settings are read.
 */
#include "app/Options.h"

#include <array>
#include <limits>

std::optional<std::string> arg(const std::vector<std::string>& args, std::string_view name,
                               std::optional<std::string> fallback) {
    for (size_t i = 0; i < args.size(); ++i) {
        // The first match ends the search: "--port 1 --port 2" gives "1". The next element is
        // returned as it is, even if it looks like an option.
        if (args[i] == name) {
            if (i + 1 < args.size()) return args[i + 1];
            return fallback;
        }
    }
    return fallback;
}

namespace {

// Magnitude of an unsigned digit run with its sign; nullopt on any other text
// or when the magnitude exceeds `limit`.
struct Signed {
    bool negative;
    // Unsigned, so that 2^63, the magnitude of the smallest int64_t, fits.
    uint64_t magnitude;
};

std::optional<Signed> parseSigned(std::string_view text, uint64_t limit) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Refuses empty text and a lone sign, which have no digits.
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so value never passes the limit or wraps. With limit 65535
        // and value 6553, digit 5 gives 65530 / 10 = 6553 and is accepted; digit 6 gives 65529 /
        // 10 = 6552 and is refused. The limit must be at least 9, or limit - digit would wrap.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return Signed{negative, value};
}

}  // namespace

std::optional<uint16_t> parsePort(std::string_view text) {
    auto parsed = parseSigned(text, std::numeric_limits<uint16_t>::max());
    if (!parsed) return std::nullopt;
    // "-0" is accepted as 0, while "-1" is refused.
    if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
    return static_cast<uint16_t>(parsed->magnitude);
}

std::optional<int64_t> parseInt64(std::string_view text) {
    // The negative range reaches one further than the positive one.
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto parsed = parseSigned(text, maxPositive + 1);
    if (!parsed) return std::nullopt;
    if (parsed->negative) {
        // This magnitude does not fit in int64_t, so it cannot be cast and negated like the
        // others.
        if (parsed->magnitude == maxPositive + 1) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(parsed->magnitude);
    }
    // The shared limit is one too high for positive numbers, so 9223372036854775808 without a
    // minus is caught here.
    if (parsed->magnitude > maxPositive) return std::nullopt;
    return static_cast<int64_t>(parsed->magnitude);
}

namespace {

int64_t numberOption(const std::vector<std::string>& args, std::string_view name,
                     int64_t fallback) {
    auto text = arg(args, name);
    if (!text) return fallback;
    // Text such as "30fps" yields the fallback, just as an absent option does.
    return parseInt64(*text).value_or(fallback);
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args, const std::string& home) {
    Options o;
    // A malformed or too large port such as "70000" becomes 5901, but "0" parses and is kept.
    if (auto text = arg(args, "--port")) o.port = parsePort(*text).value_or(5901);
    o.pskPath = arg(args, "--psk-file").value_or(home + "/.velqor-psk");
    // The encoder takes even sizes only: an odd one streams a pixel smaller,
    // and the size clients are told is the one streamed.
    const auto evenSize = [](int64_t v) { return v > 1 ? v & ~int64_t{1} : v; };
    // Clearing the lowest bit turns 1921 into 1920. Values of 1 or less pass unchanged, so 1 does
    // not become 0 and negative sizes are not corrected here.
    o.w = evenSize(numberOption(args, "--width", 1920));
    o.h = evenSize(numberOption(args, "--height", 1080));
    o.fps = numberOption(args, "--fps", 30);
    o.bitrate = numberOption(args, "--bitrate", 8000000);
    for (const auto& a : args) {
        if (a == "--test-pattern") o.testPattern = true;
        if (a == "--show-qr") o.showQR = true;
    }
    o.desktop = arg(args, "--desktop").value_or("auto");
    return o;
}

// Takes only the key's length, so the key itself cannot reach the log through this line.
std::string startupLine(const Options& o, size_t pskLength) {
    return "startup port=" + std::to_string(o.port) + " size=" + std::to_string(o.w) + "x" +
           std::to_string(o.h) + "@" + std::to_string(o.fps) + " br=" + std::to_string(o.bitrate) +
           " psk=" + std::to_string(pskLength) +
           "B testPattern=" + (o.testPattern ? "true" : "false");
}

namespace {

// Must name each option that parseOptions reads a value for; one left out would have its value
// taken for a flag by infoRequest, so a value of "--help" would print the usage.
constexpr std::array<std::string_view, 7> kValueOptions = {
    "--port", "--psk-file", "--width", "--height", "--fps", "--bitrate", "--desktop"};

bool takesValue(std::string_view option) {
    for (auto name : kValueOptions) {
        if (option == name) return true;
    }
    return false;
}

}  // namespace

InfoRequest infoRequest(const std::vector<std::string>& args) {
    InfoRequest found = InfoRequest::none;
    // Starts after the program path, which is not an option.
    for (size_t i = 1; i < args.size(); ++i) {
        // If the option is last, the extra step moves past the end and the loop simply stops.
        if (takesValue(args[i])) {
            ++i;  // its value, whatever it reads
            continue;
        }
        if (args[i] == "--help" || args[i] == "-h") return InfoRequest::help;
        // Remembered rather than returned, because a later --help still has to win.
        if (args[i] == "--version") found = InfoRequest::version;
    }
    return found;
}

// The defaults quoted in this text are plain literals, so a default changed in parseOptions must
// be changed here as well.
std::string usageText(const std::string& program) {
    return "usage: " + program +
           " [--port N] [--psk-file PATH] [--width N] [--height N] [--fps N] [--bitrate N]\n"
           "       [--test-pattern] [--desktop auto|x11|gnome|wlroots] [--show-qr]\n"
           "       " +
           program +
           " ctl pin|pin-stop|pairing-url|qr|regenerate-psk [--yes]|status|show-qr|show-pin\n"
           "\n"
           "Streams this desktop (X11; GNOME or a wlroots compositor on Wayland) to a paired\n"
           "phone over TLS.\n"
           "  --port N          TCP port (default 5901)\n"
           "  --psk-file PATH   pre-shared key file (default ~/.velqor-psk, made on first run)\n"
           "  --width N         streamed width in pixels (default 1920)\n"
           "  --height N        streamed height in pixels (default 1080)\n"
           "  --fps N           frame rate (default 30)\n"
           "  --bitrate N       encoder bit rate in bits per second (default 8000000)\n"
           "  --test-pattern    stream a synthetic pattern instead of the screen\n"
           "  --show-qr         show the pairing QR panel: the running server's, or start one\n"
           "  --desktop NAME    auto (default: x11 in an X11 session; in a Wayland one gnome\n"
           "                    where GNOME's remote-desktop service answers, else wlroots\n"
           "                    where the compositor speaks its protocols, else refused),\n"
           "                    x11 (also through XWayland: only X applications), gnome or\n"
           "                    wlroots\n"
           "  --help, -h        print this text and exit\n"
           "  --version         print the version and exit\n";
}

std::string versionText() {
    // VELQOR_VERSION has to be a macro or constant that can be appended to a std::string.
    return std::string("velqor-server ") + VELQOR_VERSION + "\n";
}
