// The poller inside a real session on a fake connection, on short timers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/FakeElementLookup.h"
#include "input/CursorShapeRules.h"
#include "input/PointerState.h"
#include "session/CursorShapeUpdates.h"
#include "unit/server/SessionFixture.h"

using namespace std::chrono_literals;
using VQP::MsgType;

namespace {

class CursorShapeUpdatesTest : public SessionFixture {
protected:
    void SetUp() override {
        lookup->set(std::nullopt);
        hooks.startMedia = [this](ClientSession& s) {
            CursorShapeConfig config;
            config.lookup = lookup;
            config.mainDisplay = std::make_shared<FakeMainDisplay>(1000, 500);
            config.firstPoll = 20ms;
            config.interval = 10ms;
            CursorShapeUpdates::start(s, config);
            s.startIdleTimer();
        };
        hooks.cleanupSteps.push_back([](ClientSession& s) { CursorShapeUpdates::stop(s); });
        make();
        authenticate();
    }

    // Runs the session queue for `time`.
    void runFor(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            run();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Runs the session queue until `done` holds (at most 3 s).
    template <class F>
    bool runUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            run();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    bool sentShapes(const std::vector<uint8_t>& shapes) {
        return runUntil([&] { return shapesSent().size() >= shapes.size(); }) &&
               shapesSent() == shapes;
    }

    std::vector<uint8_t> shapesSent() const {
        std::vector<uint8_t> shapes;
        for (const auto& f : sent()) {
            if (f.header.type != MsgType::cursorShape) continue;
            EXPECT_EQ(f.payload.size(), 1u);
            EXPECT_EQ(f.header.flags, 0);
            if (f.payload.size() == 1) shapes.push_back(f.payload[0]);
        }
        return shapes;
    }

    void movePointer(float x, float y) {
        auto& pointer = session->local<InputHandler::PointerState>();
        pointer.lastX = x;
        pointer.lastY = y;
    }

    std::shared_ptr<FakeElementLookup> lookup = std::make_shared<FakeElementLookup>();
};

TEST_F(CursorShapeUpdatesTest, ArrowFirstThenOnlyChanges) {
    // Right after AUTH_OK, before any poll.
    auto frames = sent();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].header.type, MsgType::authOk);
    EXPECT_EQ(frames[2].header.type, MsgType::cursorShape);
    EXPECT_EQ(shapesSent(), (std::vector<uint8_t>{0}));

    // Failing lookups give arrow again: nothing more is sent.
    runFor(80ms);
    EXPECT_FALSE(lookup->points().empty());
    EXPECT_EQ(shapesSent(), (std::vector<uint8_t>{0}));

    lookup->set(FakeElementLookup::withRole("AXTextField"));
    movePointer(0.25f, 0.5f);
    EXPECT_TRUE(sentShapes({0, 1}));
    EXPECT_EQ(lookup->points().back(), std::make_pair(250.0f, 250.0f));

    // Within the same field: nothing further.
    movePointer(0.3f, 0.5f);
    runFor(40ms);
    EXPECT_EQ(shapesSent(), (std::vector<uint8_t>{0, 1}));

    // Left edge of a plain area: resizeH; a window's close button: pointingHand.
    lookup->set(FakeElementLookup::withRole("AXGroup"));
    movePointer(0.005f, 0.5f);
    EXPECT_TRUE(sentShapes({0, 1, 6}));
    lookup->set(FakeElementLookup::withSubrole("AXCloseButton"));
    movePointer(0.5f, 0.5f);
    EXPECT_TRUE(sentShapes({0, 1, 6, 3}));
}

TEST_F(CursorShapeUpdatesTest, AStillPointerIsLookedAtEveryTenthFiring) {
    ASSERT_TRUE(runUntil([&] { return !lookup->points().empty(); }));  // first poll
    const size_t before = lookup->points().size();
    const int64_t ticksBefore = session->local<CursorShapeState>().pollTick;
    // The element under the resting pointer changes: reported at a tenth firing.
    lookup->set(FakeElementLookup::withRole("AXButton"));
    EXPECT_TRUE(sentShapes({0, 3}));
    runFor(150ms);
    const int64_t ticks = session->local<CursorShapeState>().pollTick - ticksBefore;
    const size_t polls = lookup->points().size() - before;
    EXPECT_GE(ticks, 10);
    // One look per ten firings, give or take the firing the count started in.
    EXPECT_LE(static_cast<int64_t>(polls), ticks / 10 + 1);
    EXPECT_GE(static_cast<int64_t>(polls), ticks / 10);
}

TEST_F(CursorShapeUpdatesTest, CleanUpStopsThePolls) {
    ASSERT_TRUE(runUntil([&] { return !lookup->points().empty(); }));
    deliver(frame(MsgType::bye, {1}));
    runFor(20ms);
    EXPECT_EQ(closes, 1);
    const size_t polls = lookup->points().size();
    movePointer(0.1f, 0.1f);
    runFor(60ms);
    EXPECT_EQ(lookup->points().size(), polls);
}

}  // namespace

namespace {

// A lookup that holds every call until the test opens the gate, like an
// application that does not answer.
class GatedLookup : public ElementLookup {
public:
    std::optional<Element> elementAt(float, float) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        cv_.wait(lock, [&] { return open_; });
        return FakeElementLookup::withRole("AXTextField");
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int calls_ = 0;
};

class CursorShapeLookupQueueTest : public CursorShapeUpdatesTest {
protected:
    void SetUp() override {
        hooks.startMedia = [this](ClientSession& s) {
            CursorShapeConfig config;
            config.lookup = gated;
            config.mainDisplay = std::make_shared<FakeMainDisplay>(1000, 500);
            config.lookupQueue = lookupQueue;
            config.firstPoll = 10ms;
            config.interval = 10ms;
            CursorShapeUpdates::start(s, config);
            s.startIdleTimer();
        };
        hooks.cleanupSteps.push_back([](ClientSession& s) { CursorShapeUpdates::stop(s); });
        make();
        authenticate();
    }
    void TearDown() override { gated->open(); }

    std::shared_ptr<GatedLookup> gated = std::make_shared<GatedLookup>();
    std::shared_ptr<SerialQueue> lookupQueue = SerialQueue::withOwnThread("test.lookup");
};

TEST_F(CursorShapeLookupQueueTest, AHungLookupHoldsUpNeitherTheSessionNorFurtherPolls) {
    ASSERT_TRUE(runUntil([&] { return gated->calls() == 1; }));
    // The session queue still answers while the lookup hangs, and no second
    // lookup is started behind the first.
    deliver(frame(MsgType::ping, {0xAB}, 3));
    runFor(60ms);
    auto frames = sent();
    EXPECT_EQ(frames.back().header.type, MsgType::pong);
    EXPECT_EQ(gated->calls(), 1);
    EXPECT_EQ(shapesSent(), (std::vector<uint8_t>{0}));
    // Once it answers, the shape comes back to the session.
    gated->open();
    EXPECT_TRUE(sentShapes({0, 1}));
}

TEST_F(CursorShapeLookupQueueTest, ALateAnswerAfterTheCleanUpIsDropped) {
    ASSERT_TRUE(runUntil([&] { return gated->calls() == 1; }));
    deliver(frame(MsgType::bye, {1}, 3));
    runFor(20ms);
    EXPECT_EQ(closes, 1);
    gated->open();
    lookupQueue->sync([] {});
    runFor(40ms);
    EXPECT_EQ(shapesSent(), (std::vector<uint8_t>{0}));
}

}  // namespace
