/*
 * Converts between UTF-8 bytes and code points, and offers white-space and truncation helpers on
 * top. decode is strict: one malformed sequence rejects the whole input. Text cut at a byte limit
 * should therefore pass through completePrefixLength before it is decoded.
 */
#include "keys/Utf8.h"

namespace Utf8 {

namespace {

// Number of bytes of the sequence introduced by `lead`, 0 when `lead` cannot start one.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only introduce overlong forms of ASCII, so they are refused here and
    // decode needs no overlong check for two-byte sequences.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::optional<std::u32string> decode(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t len = sequenceLength(lead);
        if (len == 0 || i + len > bytes.size()) return std::nullopt;
        if (len == 1) {
            out += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits, 0x0F for three bytes. E2 82 AC starts with
        // 0x2, grows to 0x82 and ends as 0x20AC.
        char32_t c = lead & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        out += c;
        i += len;
    }
    return out;
}

// Does not validate: a surrogate would come out as three bytes that decode refuses, so pass code
// points such as decode yields.
std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text, which must outlive it; text that is all white space
// gives an empty view.
std::u32string_view trimWhiteSpace(std::u32string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isWhiteSpace(text[begin])) ++begin;
    while (end > begin && isWhiteSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

size_t completePrefixLength(std::string_view bytes) {
    // Walk back over at most three continuation bytes to the last lead byte and
    // drop its sequence when it runs past the end.
    size_t n = bytes.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;
        const size_t len = sequenceLength(b);
        // For 61 E2 82 the lead is found at back 2 but needs 3 bytes, so 1 is returned. An invalid
        // lead leaves the length alone, and decode then rejects the text.
        return (len != 0 && len > back) ? n - back : n;
    }
    return n;
}

}  // namespace Utf8
