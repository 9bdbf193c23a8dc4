#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Strict standard Base64 (RFC 4648 alphabet with '=' padding): the length must
// be a multiple of four, padding may only close the text, and any other
// character (line breaks and carriage returns included) makes the decode fail.
std::optional<std::vector<uint8_t>> decodeBase64Strict(std::string_view text);
