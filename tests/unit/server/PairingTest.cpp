// The PIN window state machine, PIN drawing and PAIR_REQ handling.
#include <set>

#include "server/Pairing.h"
#include "unit/server/SessionFixture.h"

using VQP::MsgType;
using VQP::PairFailReason;
using Clock = PairingState::Clock;

// Found by argument lookup, so beside the type: readable, stable test names
// instead of the struct's raw bytes.
void PrintTo(const HostAddresses& addresses, std::ostream* out) {
    *out << addresses.ip << " " << addresses.hardwareAddress.value_or("(no hardware address)");
}

namespace {

// The key handed in wherever pairing should succeed. Written as hex it is a run of 3s, which is
// what the success test looks for in the log.
const VQP::Bytes kKey(32, 0x33);

std::optional<PairFailReason> reasonOf(const PairResult& r) {
    return r.reason;
}

// The time is passed in to check(), so the whole life of a window runs without sleeping. Instants
// may also go backwards between calls, which the last check here uses.
TEST(PairingStateTest, WindowRules) {
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(60);
    PairingState state;

    EXPECT_EQ(reasonOf(state.check("123456", kKey, t0)), PairFailReason::noActivePIN);

    state.open("012345", end);
    // Exact text comparison: a space for the leading zero is a different PIN.
    EXPECT_EQ(reasonOf(state.check(" 12345", kKey, t0)), PairFailReason::wrongPIN);
    // This is the second miss. It stays below the limit of three, so the right PIN on the next
    // line can still succeed.
    EXPECT_EQ(reasonOf(state.check("012346", kKey, t0)), PairFailReason::wrongPIN);
    PairResult ok = state.check("012345", kKey, end);  // the last instant still counts
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.psk, kKey);
    EXPECT_FALSE(ok.reason);
    // A success uses the PIN up. The time is back at t0, well inside the 60 seconds, so the
    // refusal can only come from the window having been closed and not from expiry.
    EXPECT_EQ(reasonOf(state.check("012345", kKey, t0)), PairFailReason::noActivePIN);
}

// The third miss itself is still answered with wrongPIN; only the request after it learns that no
// PIN is active.
TEST(PairingStateTest, ThirdWrongPinClosesTheWindow) {
    const auto t0 = Clock::now();
    PairingState state;
    state.open("999999", t0 + std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reasonOf(state.check("000000", kKey, t0)), PairFailReason::wrongPIN);
    }
    EXPECT_FALSE(state.isOpen());
    // The right PIN at a time before the deadline is refused too, so further guesses gain nothing
    // until open() is called again.
    EXPECT_EQ(reasonOf(state.check("999999", kKey, t0)), PairFailReason::noActivePIN);
}

TEST(PairingStateTest, LateRequestExpiresAndReopeningResetsTheCount) {
    const auto t0 = Clock::now();
    PairingState state;
    state.open("111111", t0 + std::chrono::seconds(60));
    // The PIN is right, so the one second past the end is the only possible cause of the refusal.
    EXPECT_EQ(reasonOf(state.check("111111", kKey, t0 + std::chrono::seconds(61))),
              PairFailReason::expired);
    // Expiry is reported once and closes the window. Going back to t0 does not revive it: a late
    // request changes the state and is not just a comparison of times.
    EXPECT_EQ(reasonOf(state.check("111111", kKey, t0)), PairFailReason::noActivePIN);

    state.open("222222", t0 + std::chrono::seconds(60));
    // Two misses leave the count one short of the limit. If open() kept it, the first wrong PIN
    // after reopening would be the third and would close the window.
    state.check("000000", kKey, t0);
    state.check("000000", kKey, t0);
    state.open("333333", t0 + std::chrono::seconds(60));  // replaces PIN, count back to 0
    EXPECT_EQ(state.failCount(), 0);
    // The replaced PIN counts as an ordinary wrong one, because a window is open, just with
    // another PIN.
    EXPECT_EQ(reasonOf(state.check("222222", kKey, t0)), PairFailReason::wrongPIN);
    EXPECT_EQ(reasonOf(state.check("000000", kKey, t0)), PairFailReason::wrongPIN);
    EXPECT_TRUE(state.check("333333", kKey, t0).success);  // two wrong, then right
}

TEST(PairingStateTest, StopClosesTheWindow) {
    const auto t0 = Clock::now();
    PairingState state;
    state.open("444444", t0 + std::chrono::seconds(60));
    // Closing by hand leaves the same state as a used PIN: the right PIN, in time, finds no active
    // window.
    state.close();
    EXPECT_EQ(reasonOf(state.check("444444", kKey, t0)), PairFailReason::noActivePIN);
}

// A 64-bit draw is multiplied by 10^6 and the high 64 bits of the product are the PIN, 0 to
// 999999. Draws whose low 64 bits fall below 2^64 mod 10^6 give no value, so that each PIN is
// reached by equally many draws.
TEST(PinTest, ScalingRejectsTheBiasedFringeOnly) {
    // 2^64 mod 10^6 = 551616: low products below it are redrawn.
    EXPECT_FALSE(scalePIN(0).has_value());
    // The largest draw gives 10^6 * 2^64 - 10^6: the high part is 999999 and the low part is close
    // to 2^64, far above the rejected fringe.
    EXPECT_EQ(scalePIN(~uint64_t{0}), 999999u);
    // Just past 2^64 / 10^6 the product's high part is 1; its low part decides.
    EXPECT_FALSE(scalePIN(18446744073710ull).has_value());          // low part 448384
    // The fallback has eight digits and so lies outside the PIN range; an empty result cannot pass
    // for 1.
    EXPECT_EQ(scalePIN(18446744073711ull).value_or(12345678), 1u);  // low part 1448384
}

// A statistical test on real draws, with bounds wide enough that chance does not fail it: no
// leading zero in 3000 PINs would have a probability of 0.9^3000.
TEST(PinTest, PinsAreSixDigitsWithLeadingZerosKept) {
    std::set<std::string> seen;
    bool leadingZero = false;
    for (int i = 0; i < 3000; ++i) {
        auto pin = drawPIN();
        ASSERT_TRUE(pin);
        ASSERT_EQ(pin->size(), 6u);
        for (char c : *pin) ASSERT_TRUE(c >= '0' && c <= '9');
        leadingZero = leadingZero || (*pin)[0] == '0';
        seen.insert(*pin);
    }
    EXPECT_TRUE(leadingZero);  // about 1 in 10 start with 0
    // 3000 draws from a million values give about 3000^2 / (2 * 10^6) = 4.5 repeats, so fewer than
    // 100 repeats is a generous limit that still catches a stuck or narrow generator.
    EXPECT_GT(seen.size(), 2900u);
}

// Adds PAIR_REQ payloads to the session fixture. A test sets pairFn before make(), which hands it
// to the session; pins records what the callback was given.
class PairReqTest : public SessionFixture {
protected:
    // Builds the PIN text, then the 16 nonce bytes a0 to af, then `extra` bytes of 0xee. A
    // six-digit PIN gives 6 + 16 = 22 bytes, the shortest request that is accepted.
    VQP::Bytes pairReq(const std::string& pin, size_t extra = 0) {
        VQP::Bytes p(pin.begin(), pin.end());
        for (uint8_t i = 0; i < 16; ++i) p.push_back(0xa0 + i);
        p.resize(p.size() + extra, 0xee);
        return p;
    }
    std::vector<std::string> pins;
};

TEST_F(PairReqTest, MalformedRequestsEndWithProtocolErrorAndNoPairFail) {
    struct Case {
        const char* name;
        VQP::Bytes payload;
        bool withCallback;
    };
    // Still six bytes, so the payload has the right length and only the last character can be the
    // reason for the refusal.
    VQP::Bytes nonAscii = pairReq("12345\xff");
    // 21 bytes is one short of the minimum of 22. The last payload is well formed; what it lacks
    // is a callback to answer it.
    const Case cases[] = {
        {"21 bytes", VQP::Bytes(21, '1'), true},
        {"non-ASCII PIN", nonAscii, true},
        {"no callback", pairReq("123456"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, set before make() passes it to the session. Otherwise
        // sent() would also return the frames of the earlier cases.
        conn = std::make_shared<FakeConnection>(*queue);
        pairFn = nullptr;
        if (c.withCallback)
            pairFn = [this](const std::string& pin) {
                pins.push_back(pin);
                // If the callback did run, this result would put a PAIR_FAIL before the BYE and
                // the frame count below would be 2.
                return PairResult{false, std::nullopt, PairFailReason::wrongPIN};
            };
        make();
        deliver(frame(MsgType::pairReq, c.payload));
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(byeReason(), 3);
    }
    EXPECT_TRUE(pins.empty());
}

TEST_F(PairReqTest, RefusalSendsPairFailThenAuthFail) {
    pairFn = [this](const std::string& pin) {
        pins.push_back(pin);
        return PairResult{false, std::nullopt, PairFailReason::noActivePIN};
    };
    make();
    // The 9 extra bytes make 31 in all. Longer requests are accepted and only the first 22 bytes
    // matter.
    deliver(frame(MsgType::pairReq, pairReq("000042", 9)));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.type, MsgType::pairFail);
    // noActivePIN travels as byte 1. The BYE that follows has its own numbering, in which 2 is
    // authFail.
    EXPECT_EQ(frames[0].payload, VQP::Bytes{1});
    EXPECT_EQ(frames[1].header.type, MsgType::bye);
    EXPECT_EQ(frames[1].payload, VQP::Bytes{2});
    EXPECT_EQ(pins, std::vector<std::string>{"000042"});  // extra bytes ignored
    EXPECT_TRUE(logged("PIN pair FAIL reason=noActivePIN"));
}

TEST_F(PairReqTest, FailureWithoutReasonIsReportedAsWrongPin) {
    // A default PairResult carries neither success nor a reason. The client must still get a
    // reason byte, so the session sends the one for wrongPIN, 2.
    pairFn = [](const std::string&) { return PairResult{}; };
    make();
    deliver(frame(MsgType::pairReq, pairReq("123456")));
    EXPECT_EQ(sent()[0].payload, VQP::Bytes{2});
}

// The MAC field is present only when the host has one.
class PairOkTest : public PairReqTest, public ::testing::WithParamInterface<HostAddresses> {};

INSTANTIATE_TEST_SUITE_P(HostAddresses, PairOkTest,
                         ::testing::Values(HostAddresses{"192.168.7.20", "aa:bb:cc:dd:ee:0f"},
                                           HostAddresses{"10.1.2.3", std::nullopt}));

TEST_P(PairOkTest, SuccessSendsKeyNonceHostPortAndMacThenNormalBye) {
    {
        const HostAddresses addresses = GetParam();
        pairFn = [](const std::string&) { return PairResult{true, kKey, std::nullopt}; };
        hooks.hostAddresses = [addresses] { return addresses; };
        make();
        deliver(frame(MsgType::pairReq, pairReq("123456")));
        auto frames = sent();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].header.type, MsgType::pairOk);
        EXPECT_EQ(frames[1].payload, VQP::Bytes{1});
        const auto& p = frames[0].payload;
        // The fixed parts alone take 32 + 16 + 1 + 2 = 51 bytes, so a shorter payload must stop
        // the test before the fields are read.
        ASSERT_GE(p.size(), 51u);
        EXPECT_EQ(VQP::Bytes(p.begin(), p.begin() + 32), kKey);
        const size_t hostLen = p[48];
        const std::string host(p.begin() + 49, p.begin() + 49 + static_cast<long>(hostLen));
        EXPECT_EQ(host, addresses.ip);
        // 5901 is the port that SessionFixture gives the session; the session reports what it was
        // told.
        EXPECT_EQ(VQP::u16BE(p, 49 + hostLen), 5901);
        if (const auto& hardwareAddress = addresses.hardwareAddress) {
            ASSERT_EQ(p.size(), 52 + hostLen + hardwareAddress->size());
            EXPECT_EQ(p[51 + hostLen], hardwareAddress->size());
            EXPECT_EQ(std::string(p.begin() + 52 + static_cast<long>(hostLen), p.end()),
                      *hardwareAddress);
        } else {
            EXPECT_EQ(p.size(), 51 + hostLen);
        }
        EXPECT_TRUE(logged("PIN pair OK — psk delivered, cNonce=a0a1a2a3"));
        // The key never reaches the log.
        EXPECT_EQ(log.text().find("3333333333"), std::string::npos);
    }
}

}  // namespace
