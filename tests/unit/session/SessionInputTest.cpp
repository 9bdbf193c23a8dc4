// Input handlers and their clean-up inside a real session on a fake connection.
#include <gtest/gtest.h>

#include "fakes/RecordingPoster.h"
#include "session/SessionInput.h"
#include "unit/input/InputTestSupport.h"
#include "unit/server/SessionFixture.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using VQP::MsgType;
using Events = std::vector<InputEvent>;

namespace {

// Delivers input frames to a session with the real input handlers and compares what reaches the
// recording poster, above all when the session ends. SetUp registers two marker steps, and
// SessionInput::install puts its release step between them; each step notes its name in steps, so
// a test can check the clean-up order. The hooks are filled in before make(), and a test that
// needs its input accepted calls authenticate() first and numbers its frames from 3.
class SessionInputTest : public SessionFixture {
protected:
    void SetUp() override {
        hooks.cleanupSteps.push_back([this](ClientSession&) { steps.push_back("timers"); });
        hooks.cleanupSteps.push_back([this](ClientSession&) { steps.push_back("media"); });
        auto handlers = std::make_shared<HandlerTable>();
        SessionInput::install(hooks, *handlers, env.env);
        hooks.handlers = handlers;
        // The release step runs between the two media steps.
        ASSERT_EQ(hooks.cleanupSteps.size(), 3u);
        // The init-capture copies the installed step before the slot is overwritten, so the
        // wrapper calls the real release and not itself.
        hooks.cleanupSteps[1] = [step = hooks.cleanupSteps[1], this](ClientSession& s) {
            steps.push_back("input");
            step(s);
        };
        make();
    }

    InputFixture env;
    std::vector<std::string> steps;
};

TEST_F(SessionInputTest, UnauthenticatedPointerEndsTheSessionWithoutAMove) {
    deliver(frame(MsgType::pointer, pointerPayload(0.5f, 0.5f, 0)));
    EXPECT_EQ(byeReason(), static_cast<uint8_t>(VQP::ByeReason::protocolErr));
    // Only the clean-up's modifier resets reach the desktop.
    EXPECT_EQ(env.poster->take(),
              (Events{ev::flags(55, 0), ev::flags(58, 0), ev::flags(59, 0), ev::flags(56, 0)}));
}

TEST_F(SessionInputTest, CleanupReleasesHeldButtonsKeysAndModifiers) {
    authenticate();
    uint32_t seq = 3;
    deliver(frame(MsgType::pointer, pointerPayload(0.25f, 0.5f, 0x05), seq++));
    deliver(frame(MsgType::key, keyPayload(0x04, 0x01, true), seq++));
    deliver(frame(MsgType::key, keyPayload(0x06, 0x00, true), seq++));
    // The buttons stay down while the pointer moves, so the releases must come at this last
    // position: 0.5 and 0.25 give 512, 128. Mask 0x05 has bits 0 and 2 set, hence the releases of
    // buttons 0 and 2.
    deliver(frame(MsgType::pointer, pointerPayload(0.5f, 0.25f, 0x05), seq++));
    env.poster->take();

    deliver(frame(MsgType::bye, {0x00}, seq++));
    // A second cancel report must not repeat the clean-up: steps and closes below still show a
    // single run.
    conn->reportCancelledAgain();
    run();

    EXPECT_EQ(steps, (std::vector<std::string>{"timers", "input", "media"}));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(logged("releasing stuck buttons 0x5"));
    EXPECT_TRUE(logged("releasing 2 stuck keys"));
    EXPECT_EQ(env.poster->take(),
              (Events{ev::mouse(EventType::leftMouseUp, 0, 512, 128, 1),
                      ev::mouse(EventType::otherMouseUp, 2, 512, 128, 1), ev::key(false, 0x00, {}),
                      ev::key(false, 0x08, {}), ev::flags(55, 0), ev::flags(58, 0),
                      ev::flags(59, 0), ev::flags(56, 0)}));
}

TEST_F(SessionInputTest, CleanupWithNothingHeldOnlyResetsModifiers) {
    authenticate();
    deliver(frame(MsgType::textCommit, textPayload(2, "hi"), 3));
    EXPECT_EQ(env.poster->take(), (Events{ev::text(u"hi"), ev::key(false, 0, {})}));
    deliver(frame(MsgType::bye, {0x00}, 4));
    EXPECT_FALSE(logged("releasing 0 stuck keys"));
    EXPECT_EQ(env.poster->take(),
              (Events{ev::flags(55, 0), ev::flags(58, 0), ev::flags(59, 0), ev::flags(56, 0)}));
}

}  // namespace
