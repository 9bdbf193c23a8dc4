/*
 * Turns UTF-16 runs into code points, carrying a split surrogate pair from one call to the next
 * through `pending`.
 */
#include "input/Utf16Text.h"

#include <utility>

namespace InputHandler {

std::u32string decodeUtf16(std::u16string& pending, std::u16string_view units) {
    std::u16string all = std::exchange(pending, {});
    all.append(units);
    if (!all.empty() && all.back() >= 0xD800 && all.back() <= 0xDBFF) {
        pending = all.back();
        all.pop_back();
    }
    std::u32string text;
    for (size_t i = 0; i < all.size(); ++i) {
        const char16_t u = all[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < all.size() && all[i + 1] >= 0xDC00 &&
            all[i + 1] <= 0xDFFF) {
            // Each half supplies ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which
            // is 0x1F600.
            text.push_back(0x10000 + ((u - 0xD800) << 10) + (all[i + 1] - 0xDC00));
            ++i;
        } else if (u < 0xD800 || u > 0xDFFF) {
            text.push_back(u);
        }
    }
    return text;
}

}  // namespace InputHandler
