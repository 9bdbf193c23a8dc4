// PRIVACY_MODE and its clean-up inside a real session on a fake connection.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/FakeScreenBlanker.h"
#include "services/PrivacyOverlay.h"
#include "session/SessionPrivacy.h"
#include "unit/server/SessionFixture.h"

using namespace std::chrono_literals;
using VQP::MsgType;

namespace {

class SessionPrivacyTest : public SessionFixture {
protected:
    void SetUp() override {
        auto handlers = std::make_shared<HandlerTable>();
        SessionPrivacy::install(hooks, *handlers, overlay);
        hooks.handlers = handlers;
        make();
        authenticate();
    }
    // Records its calls as words, so a test can check their order and number. The overlay is built
    // from it and must stay declared after it.
    std::shared_ptr<FakeScreenBlanker> blanker = std::make_shared<FakeScreenBlanker>(1);
    PrivacyOverlay overlay{blanker, 1h};
};

TEST_F(SessionPrivacyTest, PayloadsSwitchTheOverlay) {
    struct Step {
        VQP::Bytes payload;
        bool enabled;
    };
    // The first byte decides: zero switches off whatever follows it, any other value shown
    // switches on, and an empty payload counts as on.
    const Step steps[] = {{{0xFF}, true}, {{}, true}, {{0x00, 0x01}, false}, {{0x01}, true}};
    uint32_t seq = 3;
    for (const Step& s : steps) {
        deliver(frame(MsgType::privacyMode, s.payload, seq++));
        // The switch is carried out elsewhere, so its queue is emptied before the state is read.
        overlay.drain();
        EXPECT_EQ(overlay.enabled(), s.enabled) << seq;
    }
}

TEST_F(SessionPrivacyTest, CleanupSwitchesOffOnlyWhatThisSessionSwitchedOn) {
    deliver(frame(MsgType::privacyMode, {0x01}, 3));
    deliver(frame(MsgType::bye, {0x00}, 4));
    overlay.drain();
    EXPECT_FALSE(overlay.enabled());
    // One blank and one restore: clean-up acts once.
    EXPECT_EQ(blanker->calls(), (std::vector<std::string>{"blank", "restore"}));
    EXPECT_TRUE(logged("privacy overlay disabled"));
}

TEST_F(SessionPrivacyTest, CleanupLeavesAnOverlayItNeverSwitchedOn) {
    overlay.setEnabled(true);  // another session's
    deliver(frame(MsgType::privacyMode, {0x00}, 3));
    // The client's off has just ended the other session's overlay, so it is switched on again.
    // This session never asked for on, and its bye must leave the overlay alone.
    overlay.setEnabled(true);
    deliver(frame(MsgType::bye, {0x00}, 4));
    overlay.drain();
    EXPECT_TRUE(overlay.enabled());
}

}  // namespace
