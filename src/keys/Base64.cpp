/*
 * Decodes Base64 text to bytes, giving either the whole result or nothing.
 */
#include "keys/Base64.h"

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // An '=' before a last character that is not '=' is misplaced padding.
    if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') return std::nullopt;

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const size_t body = text.size() - padding;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) return std::nullopt;
        // acc holds the bits not yet written. For "TWE=", 19 and 22 make 12 bits: 77 goes out and
        // 6 stays in four bits; adding 4 gives 97.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}
