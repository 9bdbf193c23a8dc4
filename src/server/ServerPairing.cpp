// The PIN pairing entry points of the server; the state machine is PairingState.
#include "base/Log.h"
#include "server/Server.h"

std::optional<std::string> VQPServer::startPairingMode() {
    if (shutDown_) return std::nullopt;
    return queue_->sync([this]() -> std::optional<std::string> {
        auto pin = drawPIN();
        if (!pin) {
            vqLog("PIN pairing not started: random generator failed");
            return std::nullopt;
        }
        pairing_.open(*pin, PairingState::Clock::now() + tuning_.pairingWindow);
        // The PIN itself never goes to the log.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(tuning_.pairingWindow).count();
        vqLog("PIN pairing started:  (" + std::to_string(seconds) + "s)");
        return pin;
    });
}

void VQPServer::stopPairingMode() {
    if (shutDown_) return;
    queue_->post([self = shared_from_this()] {
        self->pairing_.close();
        vqLog("PIN pairing stopped");
    });
}

PairResult VQPServer::handlePairRequest(const std::string& pin) {
    return pairing_.check(pin, psk_, PairingState::Clock::now());
}
