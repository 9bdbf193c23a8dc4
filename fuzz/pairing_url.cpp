// Pairing URLs as a phone's QR reader or a shell may hand them to the client.
// What parses has a host, a port of 1..65535, a 32-byte key and a well-formed
// hardware address; the URL the server builds from it parses back to the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/Hex.h"
#include "client/PairingURL.h"
#include "protocol/PairingURL.h"

namespace {

[[noreturn]] void fail(const char* what) {
    // Standard output: the runs close standard error to silence the log lines.
    std::printf("pairing_url: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

// Characters the server writes as they are but the parser reads as syntax.
bool plainInUrl(const std::string& text) {
    return text.find_first_of("&#%=") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);

    if (auto decoded = VQClient::percentDecode(url); decoded && decoded->size() > url.size())
        fail("percent decoding grew the text");
    if (auto port = VQClient::parsePort(url); port && *port == 0) fail("port 0 accepted");
    if (VQClient::isHardwareAddressText(url) && url.size() != 17) fail("odd-length MAC accepted");

    auto info = VQClient::parsePairingURL(url);
    if (!info) {
        if (info.error().empty()) fail("refusal without a reason");
        return 0;
    }
    if (info->host.empty()) fail("empty host accepted");
    if (info->port == 0) fail("port 0 accepted");
    if (info->key.size() != 32) fail("key of the wrong length accepted");
    if (info->hardwareAddress && !VQClient::isHardwareAddressText(*info->hardwareAddress))
        fail("bad MAC accepted");

    if (!plainInUrl(info->host)) return 0;
    std::optional<std::string> fingerprint;
    if (info->certFingerprint) fingerprint = hexEncode(*info->certFingerprint);
    const std::string rebuilt =
        pairingURL(info->host, info->port, info->key, info->hardwareAddress, fingerprint);
    auto again = VQClient::parsePairingURL(rebuilt);
    if (!again) fail("the server's URL for a parsed URL does not parse");
    if (again->host != info->host || again->port != info->port || again->key != info->key ||
        again->hardwareAddress != info->hardwareAddress ||
        again->certFingerprint != info->certFingerprint)
        fail("the server's URL parses to something else");
    return 0;
}
