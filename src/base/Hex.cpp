/*
 * Turns bytes into lowercase hex text and back, high digit first; decoding takes either letter
 * case but no separators.
 */
#include "base/Hex.h"

namespace {

// Gives -1 for a non-digit, which hexDecode checks before shifting.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hexEncode(std::span<const uint8_t> bytes, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (separator ? 3 : 2));
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Goes between bytes only: 0x0a, 0xff with ':' become 0a:ff.
        if (separator && i > 0) out.push_back(separator);
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
    // Empty text passes this check and yields an empty vector, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digitValue(text[i]);
        const int lo = digitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "3f" gives 3 << 4 | 15 = 63.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}
