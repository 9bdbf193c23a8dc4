#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Log.h"
#include "base/LogThrottle.h"
#include "support/StderrCapture.h"

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

const LogThrottle::Clock::time_point t0{};

// Feeds `count` copies of `message` at `at`, collecting what would be written.
void feed(LogThrottle& throttle, Lines& out, const std::string& message, int count,
          LogThrottle::Clock::time_point at) {
    for (int i = 0; i < count; ++i) {
        for (auto& line : throttle.admit(message, at)) out.push_back(line);
    }
}

}  // namespace

TEST(LogThrottle, FloodKeepsTheFirstLinesThenOneSummaryPerSecond) {
    LogThrottle throttle(3);
    Lines out;
    feed(throttle, out, "pending pool full", 1000, t0);
    EXPECT_EQ(out, Lines(3, "pending pool full"));

    // The next second starts with the summary of the last one, then its own burst.
    out.clear();
    feed(throttle, out, "pending pool full", 500, t0 + 1s);
    Lines expected{LogThrottle::summary("pending pool full", 997)};
    expected.insert(expected.end(), 3, "pending pool full");
    EXPECT_EQ(out, expected);
}

TEST(LogThrottle, LinesUnderTheBurstAndDistinctLinesPassUntouched) {
    LogThrottle throttle(3);
    Lines out;
    const Lines distinct{"auth OK",
                         "capture started",
                         "encoder started",
                         "PIN pairing stopped",
                         "listener state=ready",
                         "privacy overlay disabled"};
    for (auto& line : distinct) feed(throttle, out, line, 3, t0);
    EXPECT_EQ(out.size(), 3 * distinct.size());
    // Spread over seconds, a repeated line is never throttled.
    out.clear();
    for (int i = 0; i < 10; ++i) feed(throttle, out, "tick", 1, t0 + std::chrono::seconds(i));
    EXPECT_EQ(out, Lines(10, "tick"));
}

TEST(LogThrottle, LinesThatDifferOnlyInNumbersAndAddressesAreOneKind) {
    struct Case {
        std::string a, b;
        bool oneKind;
    };
    const std::vector<Case> cases{
        {"oversized payload type=hello 3000000B > 2097152 \u2014 closing",
         "oversized payload type=hello 4194305B > 2097152 \u2014 closing", true},
        {"conn state=ready 127.0.0.1:50412", "conn state=ready 10.20.30.40:9", true},
        {"peer [::1]:5000 refused", "peer [fe80::1c2:3ff:fe4b:aa01]:61000 refused", true},
        {"peer 2001:db8::beef gone", "peer fe80::abcd gone", true},
        {"releasing stuck buttons 0x1f", "releasing stuck buttons 0XA0", true},
        {"cNonce=0123456789abcdef0123", "cNonce=deadbeefdeadbeefcafe", true},
        {"TLS cert fingerprint sha256=AB:CD:01:EF", "TLS cert fingerprint sha256=00:11:22:33",
         true},
        {"encoder started 1920x1080 x264", "encoder started 640x480 x264", true},
        {"session7 closed", "session12 closed", true},
        // Words and free text stay apart, also words made of hex letters.
        {"FILE_TRANSFER saved /tmp/a.txt 5B", "FILE_TRANSFER saved /tmp/b.txt 5B", false},
        {"DNS-SD daemon lost (bad state)", "DNS-SD daemon lost (dead state)", false},
        {"type=hello closing", "type=video closing", false},
        {"audio: read failed: Connection refused", "audio: read failed: Access denied", false},
        {"a 12 b", "a 12b3x b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogThrottle::kindOf(c.a) == LogThrottle::kindOf(c.b), c.oneKind)
            << c.a << " | " << c.b << " -> " << LogThrottle::kindOf(c.a) << " | "
            << LogThrottle::kindOf(c.b);
    }
    // Sentence punctuation survives around a value.
    EXPECT_EQ(LogThrottle::kindOf("error 12: at ::1: done."), "error #: at #: done.");
}

TEST(LogThrottle, AKindFloodKeepsItsBurstThenOneSummaryWithTheLastLine) {
    LogThrottle throttle(3);
    Lines out;
    auto line = [](int n) {
        return "oversized payload type=hello " + std::to_string(3000000 + n) + "B > 2097152";
    };
    for (int i = 0; i < 1000; ++i)
        feed(throttle, out, line(i), 1, t0 + std::chrono::microseconds(i));
    EXPECT_EQ(out, (Lines{line(0), line(1), line(2)}));
    out.clear();
    feed(throttle, out, "next", 1, t0 + 1s);
    EXPECT_EQ(out, (Lines{LogThrottle::summary(line(999), 997), "next"}));
}

TEST(LogThrottle, TheTotalBoundsDistinctKindsAndCountsWhatItLeftOut) {
    LogThrottle throttle(5, 10, 10);
    Lines out;
    // Free text a client controls: every line a kind of its own.
    auto name = [](int n) {
        std::string word;
        for (int k = n; k > 0 || word.empty(); k /= 26) word += static_cast<char>('g' + k % 20);
        return "FILE_TRANSFER saved /tmp/" + word + ".txt";
    };
    for (int i = 0; i < 500; ++i)
        feed(throttle, out, name(i), 1, t0 + std::chrono::microseconds(i));
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], name(i));

    // A second after the first line it left out: the cap's summary, then the
    // lines the refilled bucket lets through.
    out.clear();
    feed(throttle, out, "after", 1, t0 + 1s + 1ms);
    EXPECT_EQ(out, (Lines{LogThrottle::capSummary(490, 10), "after"}));
}

TEST(LogThrottle, AFloodWritesTheReserveThenTheTotalEachSecondWhateverComesIn) {
    LogThrottle throttle(5, 20, 60);
    std::vector<size_t> perSecond(6, 0);
    uint64_t fed = 0, shown = 0, counted = 0;
    // A mixed flood over 5 s: one kind, many kinds of 7 copies each, free text.
    for (int i = 0; i < 50000; ++i) {
        const auto at = t0 + std::chrono::microseconds(i * 100);
        std::string message;
        if (i % 3 == 0)
            message = "parse err " + std::to_string(i);
        else if (i % 3 == 1)
            message = "kind" + std::string(1, static_cast<char>('g' + (i / 7) % 20)) +
                      std::string(1, static_cast<char>('g' + (i / 140) % 20));
        else
            message = "name " + std::string(1, static_cast<char>('g' + i % 20)) + std::to_string(i);
        ++fed;
        for (auto& line : throttle.admit(message, at)) {
            ++perSecond[static_cast<size_t>(i / 10000)];
            if (line.starts_with("(repeated ")) {
                counted += std::stoull(line.substr(10));
            } else if (line.starts_with("(") && line.find("left out") != std::string::npos) {
                counted += std::stoull(line.substr(1));
            } else {
                ++shown;
            }
        }
    }
    for (auto& line : throttle.flush(t0 + 10s, true)) {
        if (line.starts_with("(repeated "))
            counted += std::stoull(line.substr(10));
        else
            counted += std::stoull(line.substr(1));
        ++perSecond[5];
    }
    // The full bucket and a second's refill, then the refill (with a fraction
    // carried over) and the cap's summary.
    EXPECT_LE(perSecond[0], 60u + 20u + 1u);
    for (size_t s = 1; s < 5; ++s) EXPECT_LE(perSecond[s], 20u + 2u) << "second " << s;
    EXPECT_GE(perSecond[4], 15u);  // the bucket is refilled, not starved by the flood
    // Nothing vanishes: every line fed is written or counted in a summary.
    EXPECT_EQ(shown + counted, fed);
}

TEST(LogThrottle, SummaryOfAStoppedFloodComesWithTheNextOtherLineOrTheFlush) {
    LogThrottle throttle(2);
    Lines out;
    feed(throttle, out, "refused", 10, t0);
    feed(throttle, out, "other", 1, t0 + 1500ms);
    EXPECT_EQ(out, (Lines{"refused", "refused", LogThrottle::summary("refused", 8), "other"}));

    LogThrottle second(2);
    out.clear();
    feed(second, out, "refused", 4, t0);
    EXPECT_TRUE(second.flush(t0 + 100ms).empty());  // the second is not over yet
    EXPECT_EQ(second.flush(t0 + 100ms, true), Lines{LogThrottle::summary("refused", 2)});
    EXPECT_TRUE(second.flush(t0 + 5s, true).empty());  // reported once only

    // Summaries count against the total too: within the spent second the
    // kind's count joins the cap's; after it, each comes out on its own.
    for (auto at : {t0 + 10ms, t0 + 1s}) {
        LogThrottle capped(1, 2, 2);
        out.clear();
        feed(capped, out, "a 1", 3, t0);
        feed(capped, out, "b", 1, t0);
        feed(capped, out, "c", 1, t0);
        EXPECT_EQ(out, (Lines{"a 1", "b"}));
        EXPECT_EQ(capped.flush(at, true), at < t0 + 1s ? Lines{LogThrottle::capSummary(3, 2)}
                                                       : (Lines{LogThrottle::capSummary(1, 2),
                                                                LogThrottle::summary("a 1", 2)}));
    }
}

TEST(Log, RepeatedLinesAreSummarisedOnStandardError) {
    StderrCapture capture;
    for (int i = 0; i < 200; ++i) vqLog("flood line");
    vqLogFlush();
    Lines expected(LogThrottle::kBurst, "flood line");
    expected.push_back(LogThrottle::summary("flood line", 200 - LogThrottle::kBurst));
    auto messages = capture.messages();
    // The loop runs in well under a second on any machine, but a second
    // boundary may split it: then two bursts and two summaries add up to 200.
    if (messages.size() == expected.size()) {
        EXPECT_EQ(messages, expected);
    } else {
        size_t plain = 0;
        uint64_t omitted = 0;
        for (auto& m : messages) {
            if (m == "flood line") {
                ++plain;
            } else {
                ASSERT_TRUE(m.starts_with("(repeated ")) << m;
                omitted += std::stoull(m.substr(10));
            }
        }
        EXPECT_EQ(plain + omitted, 200u);
        EXPECT_LE(messages.size(), 2 * expected.size());
    }
}
