#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/Protocol.h"

// "velqor://pair?host=H&port=P&psk=<64 hex>[&mac=M][&fp=<64 hex>]": everything
// a phone needs to connect and authenticate, and the certificate's SHA-256 so it
// can tell the server from a relay with a certificate of its own. Values go in
// as they are, in this order (fp last: clients that ignore it still pair); the
// key is the current one, so build it afresh each time.
std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& hardwareAddress,
                       const std::optional<std::string>& certFingerprintHex);
