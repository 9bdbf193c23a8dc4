#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/Protocol.h"

// "velqor://pair?host=H&port=P&psk=<64 hex>[&mac=M]": everything a phone needs
// to connect and authenticate. Values go in as they are, in this order; the
// key is the current one, so build it afresh each time.
std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& hardwareAddress);
