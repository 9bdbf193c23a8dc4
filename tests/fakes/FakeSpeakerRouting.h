#pragma once

#include <atomic>
#include <thread>

#include "services/SpeakerRouting.h"

// Records the calls; answers with the outcomes the test sets, and notices any
// routing that starts while one is active or ends while none is.
class FakeSpeakerRouting : public SpeakerRouting {
public:
    AwayResult away{Outcome::done, 0};
    Outcome back = Outcome::done;
    std::atomic<int> awayCalls{0}, backCalls{0}, recoverCalls{0};
    std::atomic<bool> routed{false}, overlap{false};

    AwayResult routeAway() override {
        ++awayCalls;
        if (routed.exchange(true)) overlap = true;
        std::this_thread::yield();
        return away;
    }
    Outcome routeBack() override {
        ++backCalls;
        if (!routed.exchange(false) && away.outcome == Outcome::done) overlap = true;
        std::this_thread::yield();
        return back;
    }
    void recoverAfterCrash() override { ++recoverCalls; }
};
