#pragma once

#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8 and the Unicode White_Space property, for the key file and for
// child-process messages. Stateless.
namespace Utf8 {

// Code points of `bytes`, or nothing when they are not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF are refused).
std::optional<std::u32string> decode(std::string_view bytes);

std::string encode(std::u32string_view text);

// The characters with the Unicode White_Space property (line breaks included).
bool isWhiteSpace(char32_t c);

// `text` without White_Space characters at either end.
std::u32string_view trimWhiteSpace(std::u32string_view text);

// Length of the longest prefix of `bytes` that does not end inside a multi-byte
// sequence; used when a stream was cut at an arbitrary byte.
size_t completePrefixLength(std::string_view bytes);

}  // namespace Utf8
