#pragma once

// The pairing URL: "velqor://pair?host=H&port=P&psk=<64 hex>[&mac=aa:bb:cc:dd:ee:ff]
// [&fp=<64 hex>]", fp the SHA-256 of the server's certificate (servers before it send none).
// Values are percent-decoded (the server writes them plain, but a URL that went through a
// QR reader or a shell may come back encoded). Unknown parameters are ignored so a newer
// server can add some; a parameter given twice is refused rather than guessed at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

struct PairingInfo {
    std::string host;
    uint16_t port = 0;
    VQP::Bytes key;  // 32 bytes
    std::optional<std::string> hardwareAddress;
    std::optional<VQP::Bytes> certFingerprint;  // 32 bytes: the certificate to pin
};

Expected<PairingInfo> parsePairingURL(std::string_view url);

// "%41b%2F" -> "Ab/"; nothing for a '%' not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Six two-digit hex groups joined by ':' (either case).
bool isHardwareAddressText(std::string_view text);

// Decimal 1..65535 without sign or spaces.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace VQClient
