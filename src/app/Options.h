#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Settings read from the command line once at start-up; copied by whoever needs them.
struct Options {
    uint16_t port = 5901;
    std::string pskPath;
    int64_t w = 1920;
    int64_t h = 1080;
    int64_t fps = 30;
    int64_t bitrate = 8000000;
    bool testPattern = false;
    std::string desktop = "auto";  // --desktop: auto or x11
    // --show-qr: the application entry's start: a running server shows its
    // QR panel, else this one starts and shows it.
    bool showQR = false;
};

// The element after the first element equal to `name`, or `fallback` when the
// name is absent or last. Element 0 (the program path) takes part.
std::optional<std::string> arg(const std::vector<std::string>& args, std::string_view name,
                               std::optional<std::string> fallback = std::nullopt);

// Strict decimal: optional single sign, then one or more ASCII digits, nothing else.
std::optional<uint16_t> parsePort(std::string_view text);
std::optional<int64_t> parseInt64(std::string_view text);

// Reads every option; `home` is the home folder used for the default key path.
Options parseOptions(const std::vector<std::string>& args, const std::string& home);

// What the command line asks for besides serving: usage or version text,
// printed before anything else happens (no file is made, no port opened).
enum class InfoRequest { none, help, version };

// "--help"/"-h" or "--version" anywhere, except as the value of a preceding
// option ("--psk-file --help" names a key file). Help wins over version.
InfoRequest infoRequest(const std::vector<std::string>& args);

// The usage text, with the program name as given; ends in a line feed.
std::string usageText(const std::string& program);

// "velqor-server " + version, line feed.
std::string versionText();

// "startup port=5901 size=1920x1080@30 br=8000000 psk=32B testPattern=false"
std::string startupLine(const Options& options, size_t pskLength);
