/*
 * Cuts a fingerprint to at most 16 lower-case characters in groups of four; shorter input is kept
 * whole, empty stays empty.
 */
#include "protocol/FingerprintText.h"

#include <cctype>

std::string fingerprintShortForm(std::string_view hex) {
    constexpr size_t kDigits = 16;
    constexpr size_t kGroup = 4;
    std::string out;
    for (size_t i = 0; i < hex.size() && i < kDigits; ++i) {
        if (i > 0 && i % kGroup == 0) out += ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    }
    return out;
}
