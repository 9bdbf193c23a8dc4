#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gnome {

// A stretch of text typed one way: key by key, or pasted at once.
struct TextRun {
    bool pasted = false;
    std::u32string text;
    bool operator==(const TextRun&) const = default;
};

// Splits `text` into runs in order: characters `typable` says the layout has
// go key by key, consecutive others in one paste. Control characters other
// than tab, line feed, carriage return and backspace are no characters to
// type and are left out, as the X11 path does.
std::vector<TextRun> splitTextRuns(std::u32string_view text,
                                   const std::function<bool(char32_t)>& typable);

// Code points of `units` after the `pending` high surrogate a previous run
// ended with; a high surrogate at the end is kept in `pending` for the next
// run, unpaired surrogates are dropped.
std::u32string decodeUtf16(std::u16string& pending, std::u16string_view units);

}  // namespace gnome
