#pragma once

#include <string>
#include <string_view>

// Text from a peer made safe to quote in one log line: a line break cannot
// forge a second line, an escape sequence cannot reach the terminal. Line
// feed, carriage return and tab become \n \r \t; the other C0 controls, DEL
// and bytes that are not part of well-formed UTF-8 become \xNN; the C1
// control code points (U+0080-U+009F) become \u00NN; a backslash is doubled,
// so every escape reads back one way. Everything else is kept as it is.
std::string escapeControls(std::string_view text);
