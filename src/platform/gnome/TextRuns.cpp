#include "platform/gnome/TextRuns.h"

#include <utility>

namespace gnome {

namespace {

bool isTypedControl(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || c == U'\b';
}

bool isControl(char32_t c) {
    return (c < 0x20 && !isTypedControl(c)) || c == 0x7F;
}

}  // namespace

std::vector<TextRun> splitTextRuns(std::u32string_view text,
                                   const std::function<bool(char32_t)>& typable) {
    std::vector<TextRun> runs;
    for (char32_t c : text) {
        if (isControl(c)) continue;
        const bool pasted = !typable(c);
        // Keys go one by one anyway; only a paste gains from a longer run.
        if (runs.empty() || runs.back().pasted != pasted) runs.push_back({pasted, {}});
        runs.back().text.push_back(c);
    }
    return runs;
}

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
            text.push_back(0x10000 + ((u - 0xD800) << 10) + (all[i + 1] - 0xDC00));
            ++i;
        } else if (u < 0xD800 || u > 0xDFFF) {
            text.push_back(u);
        }
    }
    return text;
}

std::string toUtf8(std::u32string_view text) {
    std::string out;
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

}  // namespace gnome
