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

}  // namespace gnome
