#pragma once

#include <string>
#include <string_view>

namespace InputHandler {

// Code points of `units` after the `pending` high surrogate a previous run
// ended with (TEXT_COMMIT runs may split a pair); a high surrogate at the end
// waits in `pending` for the next run, unpaired surrogates are dropped.
std::u32string decodeUtf16(std::u16string& pending, std::u16string_view units);

}  // namespace InputHandler
