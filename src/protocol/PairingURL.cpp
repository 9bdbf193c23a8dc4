#include "protocol/PairingURL.h"

#include "base/Hex.h"

std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& mac) {
    std::string url =
        "velqor://pair?host=" + host + "&port=" + std::to_string(port) + "&psk=" + hexEncode(psk);
    if (mac) url += "&mac=" + *mac;
    return url;
}
