/*
 * Joins the pairing link piece by piece: the key is hex-encoded here, the fingerprint must arrive
 * as hex already, and an absent optional drops its whole parameter.
 */
#include "protocol/PairingURL.h"

#include "base/Hex.h"

std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& hardwareAddress,
                       const std::optional<std::string>& certFingerprintHex) {
    std::string url =
        "velqor://pair?host=" + host + "&port=" + std::to_string(port) + "&psk=" + hexEncode(psk);
    if (hardwareAddress) url += "&mac=" + *hardwareAddress;
    if (certFingerprintHex) url += "&fp=" + *certFingerprintHex;
    return url;
}
