// The HELLO / WELCOME / AUTH / AUTH_OK handshake of a client session.
#include "base/Log.h"
#include "server/Auth.h"
#include "server/ClientSession.h"

using VQP::ByeReason;
using VQP::MsgType;

void ClientSession::handleHello(const VQP::Bytes& payload) {
    if (payload.size() < VQP::kHelloSize) {
        terminate(ByeReason::protocolErr);
        return;
    }
    const auto nonceAt = payload.begin() + VQP::kHelloNonceOffset;
    clientNonce_.assign(nonceAt, nonceAt + VQP::kNonceSize);
    auto nonce = Auth::randomNonce(VQP::kNonceSize);
    if (!nonce) {
        // Never hand out a weak nonce.
        terminate(ByeReason::protocolErr);
        return;
    }
    serverNonce_ = std::move(*nonce);
    VQP::Bytes welcome = serverNonce_;
    // Values outside 32 bits are cut to their low 32 bits, as the wire field holds.
    VQP::appendU32BE(welcome, static_cast<uint32_t>(media_.w));
    VQP::appendU32BE(welcome, static_cast<uint32_t>(media_.h));
    VQP::appendU32BE(welcome, static_cast<uint32_t>(media_.fps));
    welcome.push_back(1);
    send(MsgType::welcome, welcome);
}

std::string ClientSession::peerAddress() const {
    return conn_->peerAddress();
}

std::string ClientSession::fromPeer() const {
    const std::string address = conn_->peerAddress();
    return address.empty() ? std::string() : " from " + address;
}

// One line for every refused AUTH, naming the peer: a guessing peer leaves a trace
// (the log throttle bounds a flood).
void ClientSession::refuseAuth(ByeReason reason, const std::string& why) {
    vqLog("auth FAIL (" + why + ")" + fromPeer());
    terminate(reason);
}

void ClientSession::handleAuth(const VQP::Bytes& payload) {
    // Without HELLO both nonces are empty and the proof would be the same on every
    // connection: anyone who saw it once could replay it.
    if (serverNonce_.empty()) {
        refuseAuth(ByeReason::protocolErr, "AUTH before HELLO");
        return;
    }
    if (payload.size() != VQP::kProofSize) {
        refuseAuth(ByeReason::authFail, "proof of " + std::to_string(payload.size()) + " bytes");
        return;
    }
    // Read now, on the server queue: a key regenerated since accept is the one that counts.
    VQP::Bytes psk = callbacks_.pskProvider ? callbacks_.pskProvider() : VQP::Bytes{};
    // An empty key (server gone) would make the proof computable by anyone.
    if (psk.size() != VQP::kKeySize) {
        refuseAuth(ByeReason::authFail, "no key");
        return;
    }
    VQP::Bytes expected = Auth::proof(psk, VQP::kClientProofLabel, clientNonce_, serverNonce_);
    if (!Auth::constantTimeEqual(expected, payload)) {
        refuseAuth(ByeReason::authFail, "wrong proof");
        return;
    }
    send(MsgType::authOk, Auth::proof(psk, VQP::kServerProofLabel, clientNonce_, serverNonce_));
    if (authed_) {
        // A repeated AUTH is answered but neither promotes nor starts media again.
        return;
    }
    authed_ = true;
    conn_->setControlBudget(kAuthedControlBudget);
    vqLog("auth OK, starting capture+encode");
    if (callbacks_.onAuthed) callbacks_.onAuthed(shared_from_this());
    if (hooks_.startMedia)
        hooks_.startMedia(*this);
    else
        startIdleTimer();
    if (hooks_.sendDisplayInfo) hooks_.sendDisplayInfo(*this);
}
