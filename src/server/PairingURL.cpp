/*
 * Builds a pairing link from host, port and key text, adding the mac field only when one is given.
 */
#include "server/PairingURL.h"

#include "keys/PSKManager.h"

std::string pairingURL(const std::string& host, uint16_t port, VQP::ByteView psk,
                       const std::optional<std::string>& mac) {
    std::string url = "velqor://pair?host=" + host + "&port=" + std::to_string(port) +
                      "&psk=" + PSKManager::hexStr(psk);
    if (mac) url += "&mac=" + *mac;
    return url;
}
