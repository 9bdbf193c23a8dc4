/*
 * Parses a pairing URL in two passes. The first splits the query into parameters, decodes them and
 * collects the known ones, in whatever order they come; the second checks each collected value.
 * PairingInfo is filled only after every check has passed, so a caller gets a complete result or
 * one line saying what is wrong. Host, port and psk are required, while mac and fp may be absent
 * but must be well formed when given.
 */
#include "client/PairingURL.h"

#include <cctype>

#include "client/Handshake.h"
#include "client/Hex.h"

namespace VQClient {

namespace {

constexpr std::string_view kPrefix = "velqor://pair?";

bool isHexDigit(char c) {
    // The cast matters because isxdigit is undefined for negative char values.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Only percent escapes are decoded: "%41" becomes "A", while a plus sign stays a plus sign.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text, so "%4" at the end fails instead of reading past
        // it.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
            return std::nullopt;
        auto byte = hexDecode(text.substr(i + 1, 2));
        out.push_back(static_cast<char>((*byte)[0]));
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return out;
}

bool isHardwareAddressText(std::string_view text) {
    // Six pairs of digits and five colons make 17 characters, with the colons at 2, 5, 8, 11 and
    // 14.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2) {
            if (text[i] != ':') return false;
        } else if (!isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<uint16_t> parsePort(std::string_view text) {
    // At most five digits keeps value within 99999, so the sum cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

Expected<PairingInfo> parsePairingURL(std::string_view url) {
    using E = Expected<PairingInfo>;
    if (url.size() < kPrefix.size() ||
        !equalsIgnoringCase(url.substr(0, 9), kPrefix.substr(0, 9)) ||
        url.substr(9, kPrefix.size() - 9) != kPrefix.substr(9)) {
        return E::failure("not a pairing URL (expected velqor://pair?...)");
    }
    std::string_view query = url.substr(kPrefix.size());
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

    std::optional<std::string> host, port, psk, hardwareAddress, fingerprint;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The query advances before the pair is looked at, so each continue below still makes
        // progress.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of the value.
        // Only the first equals sign divides; without one the value is empty.
        auto name = percentDecode(pair.substr(0, eq));
        auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value)
            return E::failure("bad percent escape in \"" + std::string(pair) + "\"");
        std::optional<std::string>* slot = nullptr;
        if (*name == "host") slot = &host;
        if (*name == "port") slot = &port;
        if (*name == "psk") slot = &psk;
        if (*name == "mac") slot = &hardwareAddress;
        if (*name == "fp") slot = &fingerprint;
        // Unknown parameters are ignored, though a bad escape in one has already failed the URL.
        if (!slot) continue;
        // Tests for presence, not content, so "host=&host=a" is refused as well.
        if (slot->has_value()) return E::failure("parameter " + *name + " given twice");
        *slot = std::move(*value);
    }

    if (!host || host->empty()) return E::failure("pairing URL without host");
    // Runs on the decoded host, so "%2F", "%20" and "%00" are caught too.
    for (char c : *host) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\0')
            return E::failure("pairing URL host is not a host name or address");
    }
    if (!port) return E::failure("pairing URL without port");
    auto portValue = parsePort(*port);
    if (!portValue) return E::failure("pairing URL port \"" + *port + "\" is not 1..65535");
    if (!psk) return E::failure("pairing URL without psk");
    // The length is checked first, so a valid but shorter or longer hex string is not taken as a
    // key.
    auto key = psk->size() == 2 * VQP::kKeySize ? hexDecode(*psk) : std::nullopt;
    if (!key) return E::failure("pairing URL psk is not 64 hex digits");
    if (hardwareAddress && !isHardwareAddressText(*hardwareAddress))
        return E::failure("pairing URL mac is not aa:bb:cc:dd:ee:ff");
    std::optional<VQP::Bytes> certFingerprint;
    if (fingerprint) {
        // A damaged fp must not quietly turn into no pin at all.
        certFingerprint = fingerprint->size() == 64 ? hexDecode(*fingerprint) : std::nullopt;
        if (!certFingerprint) return E::failure("pairing URL fp is not 64 hex digits");
    }

    PairingInfo info;
    info.host = *host;
    info.port = *portValue;
    info.key = std::move(*key);
    info.hardwareAddress = hardwareAddress;
    info.certFingerprint = std::move(certFingerprint);
    return info;
}

}  // namespace VQClient
