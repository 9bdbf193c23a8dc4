#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes as hexadecimal text, the form of the key file, the pairing URL,
// certificate fingerprints and hardware addresses, and back.

// Lower case, two digits a byte; `separator` (if not 0) between bytes.
std::string hexEncode(std::span<const uint8_t> bytes, char separator = 0);

// Strict: an even number of hex digits (either case), nothing else.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);
