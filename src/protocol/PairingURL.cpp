#include "protocol/PairingURL.h"

#include "base/Hex.h"

std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& hardwareAddress) {
    std::string url =
        "velqor://pair?host=" + host + "&port=" + std::to_string(port) + "&psk=" + hexEncode(psk);
    if (hardwareAddress) url += "&mac=" + *hardwareAddress;
    return url;
}
