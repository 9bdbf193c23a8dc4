/*
 * Turns command-line arguments into values and values into message payloads. The parsers split the
 * text at commas, check each piece and quote the whole argument when they fail. They narrow a
 * number to its field type only after its range check, so no value is silently cut. The payload
 * builders write 16-bit fields high byte first but floats low byte first, and the two orders must
 * not be mixed up.
 */
#include "client/InputMessages.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace VQClient {

namespace {

// Returns at least one part, and empty pieces are kept: "" gives one empty part and "1,,2" gives
// three. Callers can therefore read parts[0] unchecked and detect missing fields by count.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // For the last piece comma is npos, and the huge count that results makes substr take the
        // rest of the text.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

std::optional<long> parseInteger(const std::string& text, long min, long max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x1F" gives 31 and "31" gives 31.
    long value = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<float> parseFraction(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    float value = std::strtof(text.c_str(), &end);
    // Trailing characters such as the "x" in "0.5x" are refused.
    if (*end != '\0') return std::nullopt;
    return value;  // out-of-range and non-finite values are sent as given
}

void appendU16(VQP::Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void appendF32LE(VQP::Bytes& out, float v) {
    uint32_t bits = 0;
    // Copies the bit pattern unchanged: 0.5 is 0x3F000000 and is sent as 00 00 00 3F.
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace

// Lays out 13 bytes: x at 0..3, y at 4..7, buttons at 8, horizontal at 9..10 and vertical at
// 11..12. The casts keep the two's complement bits, so a scroll of -1 is sent as FF FF.
VQP::Bytes pointerPayload(float x, float y, uint8_t buttons, int16_t horizontal, int16_t vertical) {
    VQP::Bytes out;
    appendF32LE(out, x);
    appendF32LE(out, y);
    out.push_back(buttons);
    appendU16(out, static_cast<uint16_t>(horizontal));
    appendU16(out, static_cast<uint16_t>(vertical));
    return out;
}

// Always four bytes: usage 4 with modifiers 2 going down is 00 04 02 01.
VQP::Bytes keyPayload(uint16_t usage, uint8_t modifiers, bool down) {
    VQP::Bytes out;
    appendU16(out, usage);
    out.push_back(modifiers);
    out.push_back(down ? 1 : 0);
    return out;
}

Expected<VQP::Bytes> textCommitPayload(const std::string& utf8) {
    if (utf8.size() > 0xFFFF) {
        return Expected<VQP::Bytes>::failure("text is longer than 65535 bytes");
    }
    VQP::Bytes out;
    // The length counts bytes, not characters: "é" in UTF-8 is sent as 00 02 C3 A9.
    appendU16(out, static_cast<uint16_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
    return out;
}

Expected<PointerArgs> parsePointerArgs(const std::string& text, uint8_t defaultButtons) {
    using E = Expected<PointerArgs>;
    const auto parts = split(text);
    if (parts.size() != 2 && parts.size() != 3)
        return E::failure("\"" + text + "\" is not X,Y[,BUTTONS]");
    auto x = parseFraction(parts[0]);
    auto y = parseFraction(parts[1]);
    if (!x || !y) return E::failure("\"" + text + "\": X and Y must be numbers");
    // The default mask stands unless a third part is given; an empty third part, as in "0.5,0.5,",
    // is an error.
    PointerArgs args{*x, *y, defaultButtons};
    if (parts.size() == 3) {
        auto buttons = parseInteger(parts[2], 0, 255);
        if (!buttons) return E::failure("\"" + text + "\": BUTTONS must be 0..255");
        args.buttons = static_cast<uint8_t>(*buttons);
    }
    return args;
}

Expected<std::pair<int16_t, int16_t>> parseScrollArgs(const std::string& text) {
    using E = Expected<std::pair<int16_t, int16_t>>;
    const auto parts = split(text);
    if (parts.size() != 2) return E::failure("\"" + text + "\" is not H,V");
    auto h = parseInteger(parts[0], -32768, 32767);
    auto v = parseInteger(parts[1], -32768, 32767);
    if (!h || !v) return E::failure("\"" + text + "\": H and V must be -32768..32767");
    return std::pair<int16_t, int16_t>{static_cast<int16_t>(*h), static_cast<int16_t>(*v)};
}

Expected<KeyArgs> parseKeyArgs(const std::string& text) {
    using E = Expected<KeyArgs>;
    const auto parts = split(text);
    if (parts.size() > 3) return E::failure("\"" + text + "\" is not USAGE[,MODIFIERS[,down|up]]");
    // Parts left out keep the struct's defaults: no modifiers, and both directions.
    KeyArgs args;
    auto usage = parseInteger(parts[0], 0, 0xFFFF);
    if (!usage) return E::failure("\"" + text + "\": USAGE must be 0..0xffff");
    args.usage = static_cast<uint16_t>(*usage);
    if (parts.size() >= 2) {
        auto modifiers = parseInteger(parts[1], 0, 255);
        if (!modifiers) return E::failure("\"" + text + "\": MODIFIERS must be 0..255");
        args.modifiers = static_cast<uint8_t>(*modifiers);
    }
    if (parts.size() == 3) {
        if (parts[2] == "down") {
            args.direction = KeyArgs::Direction::down;
        } else if (parts[2] == "up") {
            args.direction = KeyArgs::Direction::up;
        } else {
            return E::failure("\"" + text + "\": the direction is down or up");
        }
    }
    return args;
}

}  // namespace VQClient
