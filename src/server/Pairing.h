#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/Protocol.h"

// Outcome of one PIN check: the key on success, the reason on failure.
struct PairResult {
    bool success = false;
    std::optional<VQP::Bytes> psk;
    std::optional<VQP::PairFailReason> reason;
};

// The PIN pairing window. Plain state with the time passed in, so the server
// keeps it on its queue and tests drive it with made-up times.
class PairingState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kMaxFailures = 3;

    // Opens (or reopens) the window: a new PIN replaces the old one and the
    // failure count starts again.
    void open(std::string pin, Clock::time_point expiresAt);
    // Closes the window and resets the failure count.
    void close();
    bool isOpen() const { return pin_.has_value() && expiresAt_.has_value(); }
    int64_t failCount() const { return failCount_; }

    // Decides one request. A right PIN in time is used up; the third wrong
    // PIN closes the window; a late request closes it too.
    PairResult check(const std::string& pin, const VQP::Bytes& psk, Clock::time_point now);

private:
    std::optional<std::string> pin_;
    std::optional<Clock::time_point> expiresAt_;
    int64_t failCount_ = 0;
};

// A uniformly drawn six-digit PIN ("%06d") from the CSPRNG; nothing when the
// generator fails.
std::optional<std::string> drawPIN();

// Maps a 64-bit random value onto 0..999999 by multiplication; nothing for
// values in the low fringe that would bias the result (draw again).
std::optional<uint32_t> scalePIN(uint64_t random);
