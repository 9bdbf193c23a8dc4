/*
 * Joins label, client nonce and server nonce without separators, so both sides must pass them in
 * this order to get equal proofs.
 */
#include "protocol/Handshake.h"

namespace VQP {

Bytes proofMessage(std::string_view label, ByteView clientNonce, ByteView serverNonce) {
    Bytes message;
    message.reserve(label.size() + clientNonce.size() + serverNonce.size());
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), clientNonce.begin(), clientNonce.end());
    message.insert(message.end(), serverNonce.begin(), serverNonce.end());
    return message;
}

}  // namespace VQP
