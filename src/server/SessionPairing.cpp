// PAIR_REQ handling of a client session; the PIN state lives in the server.
#include "base/Hex.h"
#include "base/Log.h"
#include "server/Auth.h"
#include "server/ClientSession.h"

using VQP::ByeReason;
using VQP::MsgType;

// Each path through here ends the session. A malformed request gets no reply, just protocolErr. A
// judged PIN gets one reply, and terminate() waits for that reply's completion, because ending
// sooner could cut it off.
void ClientSession::handlePairReq(const VQP::Bytes& payload) {
    if (payload.size() < VQP::kPairReqSize) {
        terminate(ByeReason::protocolErr);
        return;
    }
    std::string pin;
    for (size_t i = 0; i < VQP::kPinSize; ++i) {
        if (payload[i] > 0x7f) {  // not ASCII
            terminate(ByeReason::protocolErr);
            return;
        }
        pin.push_back(static_cast<char>(payload[i]));
    }
    VQP::ByteView clientNonce(payload.data() + VQP::kPinSize, VQP::kNonceSize);
    if (!callbacks_.onPairRequest) {
        terminate(ByeReason::protocolErr);
        return;
    }
    PairResult result = callbacks_.onPairRequest(pin);
    // The completions below hold the session weakly, so a pending reply doesn't keep it alive; if
    // it is already gone, they do nothing.
    std::weak_ptr<ClientSession> weak = weak_from_this();

    if (result.success && result.psk) {
        VQP::Bytes out = *result.psk;
        auto nonce = Auth::randomNonce(VQP::kNonceSize);
        // Nothing has been sent at this point, so without a nonce the client sees no partial
        // PAIR_OK.
        if (!nonce) {
            vqLog(nonce.error() + " — abort pairing");
            terminate(ByeReason::protocolErr);
            return;
        }
        out.insert(out.end(), nonce->begin(), nonce->end());
        const HostAddresses addresses =
            hooks_.hostAddresses ? hooks_.hostAddresses() : HostAddresses{};
        const std::string& host = addresses.ip;
        // Variable-length fields carry a one-byte length in front: a host of 8 characters goes out
        // as the byte 8, then its characters, then the two port bytes.
        out.push_back(static_cast<uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
        VQP::appendU16BE(out, listenPort_);
        // A missing or over-long hardware address is left out together with its length byte, so
        // the payload then ends at the port.
        if (const auto& hardwareAddress = addresses.hardwareAddress;
            hardwareAddress && hardwareAddress->size() <= 255) {
            out.push_back(static_cast<uint8_t>(hardwareAddress->size()));
            out.insert(out.end(), hardwareAddress->begin(), hardwareAddress->end());
        }
        vqLog("PIN pair OK — psk delivered, cNonce=" + hexEncode(clientNonce.subspan(0, 4)));
        sendThenComplete(MsgType::pairOk, out, 0, [weak] {
            if (auto self = weak.lock()) self->terminate(ByeReason::normal);
        });
        return;
    }

    // Success without a psk lands here too, and counts as wrongPIN when no reason is given.
    const VQP::PairFailReason reason = result.reason.value_or(VQP::PairFailReason::wrongPIN);
    vqLog("PIN pair FAIL reason=" + std::string(VQP::name(reason)) + fromPeer());
    const uint8_t code = static_cast<uint8_t>(reason);
    sendThenComplete(MsgType::pairFail, VQP::ByteView(&code, 1), 0, [weak] {
        if (auto self = weak.lock()) self->terminate(ByeReason::authFail);
    });
}
