/*
 * Drives the privacy overlay with a fake blanker and compares its log lines and blanker calls with
 * exact sequences. Requests go in through setEnabled, and drain is called before results are
 * compared, so that queued work has finished. The re-apply period passed to the constructor is the
 * main lever: very long where the sequence must be exact, a few milliseconds where the timer
 * itself is tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/FakeScreenBlanker.h"
#include "services/PrivacyOverlay.h"
#include "support/StderrCapture.h"

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Turning the overlay on twice logs a disable and a second enable, yet blanks again without a
// restore in between, so the screens are not lit for a moment.
TEST(PrivacyOverlay, LogLinesAndBlankerCallsForEachSequence) {
    struct Case {
        const char* name;
        std::vector<bool> requests;
        Lines lines;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"on", {true}, {"privacy overlay enabled screens=2"}, {"blank"}},
        {"on twice rebuilds",
         {true, true},
         {"privacy overlay enabled screens=2", "privacy overlay disabled",
          "privacy overlay enabled screens=2"},
         {"blank", "blank"}},
        {"off while off says nothing", {false}, {}, {}},
        {"on then off",
         {true, false},
         {"privacy overlay enabled screens=2", "privacy overlay disabled"},
         {"blank", "restore"}},
        {"off twice",
         {true, false, false},
         {"privacy overlay enabled screens=2", "privacy overlay disabled"},
         {"blank", "restore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto blanker = std::make_shared<FakeScreenBlanker>(2);
        // A long re-apply period keeps the timer out of the exact sequence.
        PrivacyOverlay overlay(blanker, 1h);
        Lines lines;
        {
            StderrCapture capture;
            for (bool on : c.requests) overlay.setEnabled(on);
            overlay.drain();
            lines = capture.messages();
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(blanker->calls(), c.calls);
        EXPECT_EQ(overlay.enabled(), c.requests.back());
    }
}

TEST(PrivacyOverlay, ReappliesWhileOnAndStopsWhenOff) {
    auto blanker = std::make_shared<FakeScreenBlanker>(1);
    PrivacyOverlay overlay(blanker, 10ms);
    overlay.setEnabled(true);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The first blank comes from the request, so a count of four needs at least three timer
    // firings. The deadline turns a dead timer into a failure instead of a hang.
    while (blanker->count("blank") < 4 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(blanker->count("blank"), 4);
    overlay.restoreNow();
    // Read without a drain, so restoreNow must have ended the blanking by the time it returns. The
    // wait that follows spans ten periods.
    const int blanks = blanker->count("blank");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blanker->count("blank"), blanks);
    EXPECT_EQ(blanker->calls().back(), "restore");
    EXPECT_FALSE(overlay.enabled());
}

TEST(PrivacyOverlay, NeverOnWhenNoMonitorCanBeDarkened) {
    const char* kUnavailable =
        "privacy overlay unavailable: no monitor could be darkened — the screens stay lit";
    // A missing blanker and one that darkens no screen must look the same from outside: a single
    // log line and an overlay that stays off.
    for (bool withBlanker : {false, true}) {
        SCOPED_TRACE(withBlanker ? "a blanker that darkens nothing" : "no blanker");
        auto blanker = withBlanker ? std::make_shared<FakeScreenBlanker>(0) : nullptr;
        PrivacyOverlay overlay(blanker, 10ms);
        StderrCapture capture;
        overlay.setEnabled(true);
        overlay.drain();
        EXPECT_FALSE(overlay.enabled());
        std::this_thread::sleep_for(50ms);  // several re-apply periods
        overlay.setEnabled(false);
        overlay.drain();
        EXPECT_EQ(capture.messages(), (Lines{kUnavailable}));
        // One attempt only: the timer must not retry, and switching off must not restore what was
        // never darkened.
        if (blanker) EXPECT_EQ(blanker->calls(), (std::vector<std::string>{"blank"}));
    }
}

}  // namespace
