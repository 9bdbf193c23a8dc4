// PIN pairing end to end over TLS.
#include "unit/server_net/ServerFixture.h"

using VQP::PairFailReason;

namespace {

class PairingFlowTest : public ServerFixture {
protected:
    // Opens a new connection for each try, because the server ends the connection after answering
    // one PAIR_REQ. If it cannot connect, the outcome is empty, with neither a key nor a failure.
    VQClient::PairOutcome pairOnce(const std::string& pinText) {
        auto c = client();
        if (!c) return {};
        return c->pair(pinText);
    }
    // Empty when there was no PAIR_FAIL, as after a success, so comparing it with a reason also
    // proves that a refusal arrived.
    static std::optional<PairFailReason> reason(const VQClient::PairOutcome& o) {
        return o.fail ? o.fail->reason : std::nullopt;
    }
};

TEST_F(PairingFlowTest, RightPinDeliversTheKeyThenItAuthenticates) {
    startServer();
    const std::string p = pin();
    auto outcome = pairOnce(p);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.ok->key, psk);
    EXPECT_EQ(outcome.ok->serverNonce.size(), 16u);
    EXPECT_EQ(outcome.ok->host, "192.0.2.7");
    // The fixture lets the system choose the port, so this is the port really in use and not the 0
    // from the settings.
    EXPECT_EQ(outcome.ok->port, port);
    EXPECT_EQ(outcome.ok->hardwareAddress, "02:00:00:00:00:07");
    EXPECT_EQ(outcome.serverBye, "normal (1)");
    EXPECT_EQ(countLogged("PIN pairing started:  (60s)"), 1);

    // Pairing does not authenticate; the key does.
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->authenticate(outcome.ok->key).exitCode, 0);
    // The PIN is used up.
    EXPECT_EQ(reason(pairOnce(p)), PairFailReason::noActivePIN);
}

TEST_F(PairingFlowTest, ThreeWrongPinsCloseTheWindow) {
    startServer();
    const std::string p = pin();
    // The drawn PIN may itself be 000000, once in a million runs; the wrong one then has to be
    // something else.
    const std::string wrong = p == "000000" ? "000001" : "000000";
    for (int i = 0; i < 3; ++i) {
        auto o = pairOnce(wrong);
        EXPECT_EQ(reason(o), PairFailReason::wrongPIN);
        EXPECT_EQ(o.serverBye, "authFail (2)");
    }
    // The fourth try has the right PIN and is refused because the window is gone. It is logged
    // with another reason, so the count below stays at 3.
    EXPECT_EQ(reason(pairOnce(p)), PairFailReason::noActivePIN);
    EXPECT_EQ(countLogged("PIN pair FAIL reason=wrongPIN from 127.0.0.1"), 3);
}

TEST_F(PairingFlowTest, NoWindowStopAndExpiry) {
    // Must be set before startServer(), which copies the tuning into the server.
    tuning.pairingWindow = 300ms;
    startServer();
    EXPECT_EQ(reason(pairOnce("123456")), PairFailReason::noActivePIN);

    std::string p = pin();
    server->stopPairingMode();
    EXPECT_EQ(reason(pairOnce(p)), PairFailReason::noActivePIN);

    p = pin();
    // 400 ms is past the 300 ms window. The first request after that is told expired and closes
    // the window, the next one finds none.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reason(pairOnce(p)), PairFailReason::expired);
    EXPECT_EQ(reason(pairOnce(p)), PairFailReason::noActivePIN);
}

TEST_F(PairingFlowTest, RestartingInvalidatesTheFirstPin) {
    startServer();
    const std::string first = pin();
    // The second draw may repeat the first. Each further call replaces the PIN again, so the loop
    // ends with a current PIN that differs from the first.
    std::string second = pin();
    while (second == first) second = pin();
    // This costs one of the three tries, so the new PIN still works afterwards.
    EXPECT_EQ(reason(pairOnce(first)), PairFailReason::wrongPIN);
    EXPECT_TRUE(pairOnce(second).ok);
}

}  // namespace
