#include "base/EscapeControls.h"

#include "base/Hex.h"

namespace {

unsigned char byteAt(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// Length of the well-formed UTF-8 sequence at the start of `text` (which is
// not empty), 0 when there is none: overlong forms, surrogates and values
// above U+10FFFF are malformed, by the ranges allowed for the second byte.
size_t sequenceLength(std::string_view text) {
    const unsigned char lead = byteAt(text, 0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byteAt(text, 1) < low || byteAt(text, 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byteAt(text, i) < 0x80 || byteAt(text, i) > 0xBF) return 0;
    return length;
}

// The short escapes; nullptr for every other byte.
const char* namedEscape(unsigned char byte) {
    switch (byte) {
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

void appendHex(std::string& out, const char* prefix, uint8_t value) {
    out += prefix;
    out += hexEncode(std::span<const uint8_t>(&value, 1));
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = byteAt(text, i);
        if (const char* named = namedEscape(byte)) {
            out += named;
            ++i;
            continue;
        }
        const size_t length = sequenceLength(text.substr(i));
        if (byte < 0x20 || byte == 0x7F || length == 0) {
            appendHex(out, "\\x", byte);
            ++i;
        } else if (length == 2 && byte == 0xC2 && byteAt(text, i + 1) <= 0x9F) {
            appendHex(out, "\\u00", byteAt(text, i + 1));  // U+0080-U+009F is C2 80-C2 9F
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}
