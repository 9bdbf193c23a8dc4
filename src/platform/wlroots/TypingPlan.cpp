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

}  // namespace wlroots
