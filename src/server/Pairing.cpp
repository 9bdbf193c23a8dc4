/*
 * Holds one PIN with a deadline and settles pairing requests against it. drawPIN passes 64 random
 * bits to scalePIN until a value is accepted, and open then stores the resulting text. check drops
 * the PIN on a match, on lateness or on the last permitted wrong try.
 */
#include "server/Pairing.h"

#include <openssl/rand.h>

#include <cstdio>

namespace {

constexpr uint64_t kPinRange = 1000000;
__extension__ typedef unsigned __int128 U128;

}  // namespace

void PairingState::open(std::string pin, Clock::time_point expiresAt) {
    pin_ = std::move(pin);
    expiresAt_ = expiresAt;
    failCount_ = 0;
}

void PairingState::close() {
    pin_.reset();
    expiresAt_.reset();
    failCount_ = 0;
}

PairResult PairingState::check(const std::string& pin, const VQP::Bytes& psk,
                               Clock::time_point now) {
    using VQP::PairFailReason;
    if (!pin_ || !expiresAt_) return {false, std::nullopt, PairFailReason::noActivePIN};
    // A request arriving exactly at the deadline still counts as in time.
    if (now > *expiresAt_) {
        pin_.reset();
        expiresAt_.reset();
        return {false, std::nullopt, PairFailReason::expired};
    }
    if (pin != *pin_) {
        if (++failCount_ >= kMaxFailures) {
            pin_.reset();
            expiresAt_.reset();
        }
        return {false, std::nullopt, PairFailReason::wrongPIN};
    }
    // One PIN serves one pairing; the failure count stays as it is.
    pin_.reset();
    expiresAt_.reset();
    return {true, psk, std::nullopt};
}

std::optional<uint32_t> scalePIN(uint64_t random) {
    const U128 product = static_cast<U128>(random) * kPinRange;
    const auto low = static_cast<uint64_t>(product);
    // 2^64 mod range: the low results below it would be drawn once too often.
    const uint64_t threshold = (0 - kPinRange) % kPinRange;
    // The threshold is 551616, as 0 - kPinRange wraps to 2^64 - 1000000. Random 0 leaves low at 0
    // and is refused; random 1 leaves 1000000 and yields PIN value 0.
    if (low < threshold) return std::nullopt;
    return static_cast<uint32_t>(product >> 64);
}

std::optional<std::string> drawPIN() {
    for (;;) {
        uint64_t random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
            return std::nullopt;
        }
        if (auto value = scalePIN(random)) {
            // Six digits and the terminator fit; 42 becomes "000042".
            char text[8];
            std::snprintf(text, sizeof text, "%06u", *value);
            return std::string(text);
        }
    }
}
