#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/wlroots/VirtualKeymap.h"

namespace wlroots {

// Keys typed under one uploaded keymap: the characters its spare keys carry
// (empty: the layout alone serves) and the strokes, in the text's order.
struct TypingBatch {
    std::vector<char32_t> extras;
    std::vector<VirtualKeymap::Stroke> strokes;
    bool operator==(const TypingBatch&) const = default;
};

// Plans `text` as batches in order. A character the layout has on a key not
// in `held` goes through that key (Shift for its second level); the rest go on
// spare keys, each distinct character once a batch, so a text with up to
// spareCount() such characters takes one keymap upload. More start a new
// batch (a new upload). Characters with no keysym (other control codes) and,
// with no spare keys, characters outside the layout are left out.
std::vector<TypingBatch> planTyping(std::u32string_view text, const VirtualKeymap& keymap,
                                    const std::set<unsigned>& held);

// Code points of `units` after the `pending` high surrogate a previous run
// ended with; a high surrogate at the end waits in `pending` for the next run,
// unpaired surrogates are dropped.
std::u32string decodeUtf16(std::u16string& pending, std::u16string_view units);

}  // namespace wlroots
