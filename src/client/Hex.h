#pragma once

// Hexadecimal text <-> bytes, in the lower-case two-digits-per-byte form used for the key file,
// the pairing URL and certificate fingerprints.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/Protocol.h"

namespace VQClient {

std::string toHex(VQP::ByteView bytes);

// Strict: an even number of hex digits (either case), nothing else.
std::optional<VQP::Bytes> fromHex(std::string_view text);

// For text typed by a person: ':' '-' and white space between digits are dropped first
// ("AA:BB cc" decodes like "aabbcc").
std::optional<VQP::Bytes> fromHexLoose(std::string_view text);

}  // namespace VQClient
