#pragma once

#include <optional>
#include <string_view>

#include "base/Hex.h"
#include "protocol/Protocol.h"

namespace VQClient {

// hexDecode for text typed by a person: ':' '-' and white space between
// digits are dropped first ("AA:BB cc" decodes like "aabbcc").
std::optional<VQP::Bytes> hexDecodeLoose(std::string_view text);

}  // namespace VQClient
