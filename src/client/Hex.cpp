/*
 * Copies the text without its separators, wherever they stand, and leaves all checking of the
 * digits to hexDecode.
 */
#include "client/Hex.h"

#include <string>

namespace VQClient {

std::optional<VQP::Bytes> hexDecodeLoose(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        digits.push_back(c);
    }
    return hexDecode(digits);
}

}  // namespace VQClient
