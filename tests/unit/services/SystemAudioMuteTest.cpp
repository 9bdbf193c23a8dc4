#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeSpeakerRouting.h"
#include "services/SystemAudioMute.h"

namespace {

struct SystemAudioMuteTest : testing::Test {
    std::shared_ptr<FakeSpeakerRouting> routing = std::make_shared<FakeSpeakerRouting>();
    SystemAudioMute mute{routing};

    // Runs `step` and returns the log lines it wrote, without their time stamps.
    template <class F>
    std::vector<std::string> logOf(F step) {
        testing::internal::CaptureStderr();
        step();
        mute.drain();
        std::string text = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            size_t cut = line.find("] ");
            lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    using Lines = std::vector<std::string>;
};

}  // namespace

TEST_F(SystemAudioMuteTest, FirstMuteRoutesAwayAndLastRestoreRoutesBack) {
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{"system audio muted (prev=0)"});
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{});
    EXPECT_EQ(mute.holdCount(), 2);
    EXPECT_EQ(routing->awayCalls, 1);

    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{});
    EXPECT_EQ(routing->backCalls, 0);
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=0"});
    EXPECT_EQ(routing->backCalls, 1);
    EXPECT_EQ(mute.holdCount(), 0);

    // A session that never muted (test pattern) changes nothing.
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{});
    EXPECT_EQ(routing->backCalls, 1);
    EXPECT_EQ(mute.holdCount(), 0);
    EXPECT_FALSE(routing->overlap);
}

// Speakers muted by the user before: the earlier state is what the last
// restore reports, even when a second session outlived the first.
TEST_F(SystemAudioMuteTest, OverlappingSessionsKeepTheStateFromBeforeTheFirst) {
    routing->away.previouslyMuted = 1;
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{"system audio muted (prev=1)"});  // A
    routing->away.previouslyMuted = 0;  // whatever the output says now is not read again
    mute.mute();                        // B starts before A's clean-up
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{});  // A's clean-up
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=1"});  // B
    EXPECT_EQ(routing->awayCalls, 1);
    EXPECT_EQ(routing->backCalls, 1);
}

TEST_F(SystemAudioMuteTest, NoOutputAtMuteStillCountsAndKeepsTheOldSavedValue) {
    routing->away = {SpeakerRouting::Outcome::done, 1};
    mute.mute();
    mute.restore();  // savedMuted is now 1
    mute.drain();

    routing->away = {SpeakerRouting::Outcome::noOutput, 0};
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{"audio mute: no default output"});
    EXPECT_EQ(mute.holdCount(), 1);
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{});
    mute.restore();
    // The output is back by restore time: the last value read is reported.
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=1"});
    EXPECT_EQ(routing->backCalls, 2);
}

TEST_F(SystemAudioMuteTest, AnUnreachableSoundServerIsSaidOnceUntilItAnswers) {
    routing->away = {SpeakerRouting::Outcome::noServer, 0};
    routing->back = SpeakerRouting::Outcome::noServer;
    const Lines unreachable{"audio mute: the sound server is unreachable — nothing to silence"};
    for (int session = 0; session < 2; ++session) {
        EXPECT_EQ(logOf([&] { mute.mute(); }), session == 0 ? unreachable : Lines{});
        EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{});
    }
    EXPECT_EQ(mute.holdCount(), 0);
    // Once it answers, a later loss is said again.
    routing->away = {SpeakerRouting::Outcome::done, 0};
    routing->back = SpeakerRouting::Outcome::done;
    mute.mute();
    mute.restore();
    mute.drain();
    routing->away = {SpeakerRouting::Outcome::noServer, 0};
    EXPECT_EQ(logOf([&] { mute.mute(); }), unreachable);
}

TEST_F(SystemAudioMuteTest, FailedRoutingStillCountsAndRemembersTheValueRead) {
    routing->away = {SpeakerRouting::Outcome::failed, 1};
    EXPECT_EQ(logOf([&] { mute.mute(); }), Lines{"system audio mute: setMuted fail"});
    EXPECT_EQ(mute.holdCount(), 1);
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=1"});
}

TEST_F(SystemAudioMuteTest, RestoreWithoutOutputEndsTheHoldSilently) {
    mute.mute();
    mute.drain();
    routing->back = SpeakerRouting::Outcome::noOutput;
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{});
    EXPECT_EQ(mute.holdCount(), 0);
    // A failed undo is logged by the routing itself; the hold ends with the line.
    routing->back = SpeakerRouting::Outcome::failed;
    mute.mute();
    mute.drain();
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=0"});
    EXPECT_EQ(routing->awayCalls, 2);
}

TEST_F(SystemAudioMuteTest, RestoreAllEndsEveryHoldOnce) {
    mute.mute();
    mute.mute();
    mute.mute();
    mute.drain();
    EXPECT_EQ(logOf([&] { mute.restoreAll(); }), Lines{"system audio restored to muted=0"});
    EXPECT_EQ(mute.holdCount(), 0);
    mute.restore();  // the ended sessions' clean-ups
    mute.restore();
    mute.restoreAll();
    EXPECT_EQ(routing->backCalls, 1);
}

TEST_F(SystemAudioMuteTest, RecoveryRunsOnlyWithoutAnActiveHold) {
    mute.recoverAfterCrash();
    EXPECT_EQ(routing->recoverCalls, 1);
    mute.mute();
    mute.recoverAfterCrash();  // would tear down the live routing
    mute.drain();
    EXPECT_EQ(routing->recoverCalls, 1);
}

TEST(SystemAudioMuteNoRouting, BehavesAsWithoutOutput) {
    SystemAudioMute mute;
    testing::internal::CaptureStderr();
    mute.mute();
    mute.restore();
    mute.drain();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] audio mute: no default output\n"), std::string::npos);
    EXPECT_EQ(log.find("restored"), std::string::npos);
    EXPECT_EQ(mute.holdCount(), 0);
}

TEST_F(SystemAudioMuteTest, ConcurrentSessionsNeverRouteTwiceAndEndBalanced) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                mute.mute();
                mute.restore();
            }
        });
    }
    for (auto& th : threads) th.join();
    mute.drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mute.holdCount(), 0);
    EXPECT_FALSE(routing->overlap);
    EXPECT_FALSE(routing->routed);
    EXPECT_EQ(routing->awayCalls.load(), routing->backCalls.load());
    EXPECT_GE(routing->awayCalls.load(), 1);
}

// A sound server that hangs must not hold up the sessions calling in.
TEST(SystemAudioMuteBlocking, MuteAndRestoreReturnWhileTheRoutingHangs) {
    class HangingRouting : public SpeakerRouting {
    public:
        std::mutex gate;
        std::atomic<int> away{0}, back{0};
        AwayResult routeAway() override {
            std::lock_guard wait(gate);
            ++away;
            return {Outcome::done, 0};
        }
        Outcome routeBack() override {
            std::lock_guard wait(gate);
            ++back;
            return Outcome::done;
        }
        void recoverAfterCrash() override {}
    };
    auto routing = std::make_shared<HangingRouting>();
    SystemAudioMute mute(routing);
    testing::internal::CaptureStderr();
    routing->gate.lock();  // the sound server stops answering
    const auto start = std::chrono::steady_clock::now();
    mute.mute();
    mute.restore();
    mute.mute();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(mute.holdCount(), 1);
    EXPECT_EQ(routing->away, 0);
    routing->gate.unlock();  // it answers again: the calls run in their order
    mute.drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(routing->away, 2);
    EXPECT_EQ(routing->back, 1);
}

// After a sound server restart the routing is re-done only while a session holds it.
TEST_F(SystemAudioMuteTest, ReapplyRoutesAwayAgainOnlyWhileHeld) {
    mute.reapply();
    mute.drain();
    EXPECT_EQ(routing->awayCalls, 0);
    routing->away.previouslyMuted = 1;
    mute.mute();
    mute.drain();
    routing->routed = false;  // the restarted server forgot it
    routing->away.previouslyMuted = 0;
    EXPECT_EQ(logOf([&] { mute.reapply(); }),
              Lines{"system audio muted again after the sound server came back"});
    EXPECT_EQ(routing->awayCalls, 2);
    // What is restored is still the state from before the first session.
    EXPECT_EQ(logOf([&] { mute.restore(); }), Lines{"system audio restored to muted=1"});
    EXPECT_FALSE(routing->overlap);
}

TEST(SystemAudioMuteShared, IsOneInstance) {
    EXPECT_EQ(&SystemAudioMute::shared(), &SystemAudioMute::shared());
}
