#include "platform/wlroots/TypingPlan.h"

#include <algorithm>
#include <utility>

namespace wlroots {

std::vector<TypingBatch> planTyping(std::u32string_view text, const VirtualKeymap& keymap,
                                    const std::set<unsigned>& held) {
    std::vector<TypingBatch> batches(1);
    for (char32_t c : text) {
        if (!VirtualKeymap::keysymFor(c)) continue;
        if (const auto stroke = keymap.baseStroke(c, held)) {
            batches.back().strokes.push_back(*stroke);
            continue;
        }
        if (keymap.spareCount() == 0) continue;
        auto* extras = &batches.back().extras;
        auto found = std::find(extras->begin(), extras->end(), c);
        if (found == extras->end()) {
            if (extras->size() == keymap.spareCount()) {
                batches.emplace_back();
                extras = &batches.back().extras;
            }
            extras->push_back(c);
            found = extras->end() - 1;
        }
        const auto slot = static_cast<size_t>(found - extras->begin());
        batches.back().strokes.push_back(keymap.spareStroke(slot));
    }
    if (batches.back().strokes.empty()) batches.pop_back();
    return batches;
}

std::u32string decodeUtf16(std::u16string& pending, std::u16string_view units) {
    std::u16string all = std::exchange(pending, {});
    all.append(units);
    const auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    if (!all.empty() && isHigh(all.back())) {
        pending = all.back();
        all.pop_back();
    }
    std::u32string text;
    for (size_t i = 0; i < all.size(); ++i) {
        const char16_t u = all[i];
        if (isHigh(u) && i + 1 < all.size() && isLow(all[i + 1])) {
            text.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (all[i + 1] - 0xDC00));
            ++i;
        } else if (!isHigh(u) && !isLow(u)) {
            text.push_back(u);
        }
    }
    return text;
}

}  // namespace wlroots
