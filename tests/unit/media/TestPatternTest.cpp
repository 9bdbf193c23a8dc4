/*
 * Compares drawn pixels with known values, then runs the timed source that delivers such frames
 * and checks their pace, stamps and end. The drawing tests paint straight into a pool buffer. The
 * source tests pass frames to a collector, which records them under a mutex on the source's thread
 * and wakes the test waiting for a count. A frame keeps its pool buffer busy for as long as
 * someone holds it, and the skipping test builds on that. The callback is set before start(), and
 * the collector has to outlive the source that calls it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/FramePool.h"
#include "media/TestPattern.h"
#include "media/TestPatternSource.h"

using namespace std::chrono_literals;

namespace {

// One drawn frame in a pool buffer, so strides and padding are real.
struct Drawn {
    // The pool has a single buffer and this object keeps it, so the pixels stay put for as long as
    // the object lives.
    Drawn(int32_t width, int32_t height, uint64_t frameIdx) : pool(width, height, 1) {
        buffer = pool.acquire();
        TestPattern::draw(frameIdx, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV,
                          width, height);
    }
    int y(int row, int col) const { return buffer->y()[row * buffer->strideY + col]; }
    // Chroma is interleaved at half resolution: pair k of a row has Cb at byte 2k and Cr at 2k +
    // 1, and row counts chroma rows, not picture rows.
    int cb(int row, int k) const { return buffer->uv()[row * buffer->strideUV + 2 * k]; }
    int cr(int row, int k) const { return buffer->uv()[row * buffer->strideUV + 2 * k + 1]; }

    // Declared before the buffer, so the buffer is let go first and the pool is destroyed after
    // it.
    FramePool pool;
    std::shared_ptr<FramePool::Buffer> buffer;
};

TEST(TestPattern, LumaCellsAndScrolling) {
    struct Case {
        uint64_t frame;
        int row, col;
        int y;
    };
    // The values fit 16 + 15 * (((col + 4 * frame) / 32 ^ row / 60) % 16), in integer division.
    // For row 1079, col 1919 that is 59 ^ 17 = 42, then 42 % 16 = 10 and 16 + 150 = 166. Frame 1
    // adds 4 columns, so the cell edge moves from column 32 to 28; at frame 128 the shift is 16
    // whole cells and the pattern is back at 16.
    const Case cases[] = {
        {0, 0, 0, 16},    {0, 0, 32, 31},   {0, 60, 0, 31},       {0, 60, 32, 16},  {0, 59, 31, 16},
        {0, 900, 0, 241}, {0, 0, 480, 241}, {0, 1079, 1919, 166}, {8, 0, 0, 31},    {1, 0, 27, 16},
        {1, 0, 28, 31},   {128, 0, 0, 16},  {127, 0, 0, 241},     {360, 0, 0, 211},
    };
    std::map<uint64_t, std::unique_ptr<Drawn>> frames;
    for (const Case& c : cases) {
        auto& drawn = frames[c.frame];
        // Several rows share a frame number, so a full HD picture is drawn once per frame and then
        // reused.
        if (!drawn) drawn = std::make_unique<Drawn>(1920, 1080, c.frame);
        EXPECT_EQ(drawn->y(c.row, c.col), c.y)
            << "frame " << c.frame << " row " << c.row << " col " << c.col;
    }
}

TEST(TestPattern, ChromaWavesWithTruncation) {
    struct Case {
        uint64_t frame;
        int row, k;
        int cb, cr;
    };
    // The values fit 128 + 60 * sin(0.05 * (k + frame % 360)) for Cb and 128 + 60 * cos(0.05 *
    // (row + frame % 360)) for Cr, with the wave cut towards zero before 128 is added. For frame
    // 10, row 2, k 5: sin(0.75) * 60 = 40.9 gives 168, and cos(0.6) * 60 = 49.5 gives 177.
    // Rounding down instead would turn the 69 below into 68.
    const Case cases[] = {
        {0, 0, 0, 128, 188},       {10, 2, 5, 168, 177},
        {359, 1, 1, 83, 167},      {0, 62, 31, 187, 69},  // cos(3.1) * 60 = -59.9 truncates to -59
        {460, 539, 300, 182, 179},
    };
    for (const Case& c : cases) {
        Drawn drawn(1920, 1080, c.frame);
        EXPECT_EQ(drawn.cb(c.row, c.k), c.cb) << "frame " << c.frame;
        EXPECT_EQ(drawn.cr(c.row, c.k), c.cr) << "frame " << c.frame;
    }
}

TEST(TestPattern, Frame360RepeatsChromaAndShiftsLumaBy1440) {
    Drawn first(1920, 120, 0);
    Drawn later(1920, 120, 360);
    for (int row : {0, 59, 60, 119}) {
        // Luma moves 4 columns per frame, 1440 in 360 frames. Column 479 is compared with 1919,
        // the last one of the picture, so the loop can't go further.
        for (int col = 0; col < 480; ++col)
            ASSERT_EQ(later.y(row, col), first.y(row, col + 1440)) << row << "," << col;
    }
    for (int row = 0; row < 60; ++row)
        for (int k = 0; k < 960; ++k) {
            ASSERT_EQ(later.cb(row, k), first.cb(row, k));
            ASSERT_EQ(later.cr(row, k), first.cr(row, k));
        }
}

TEST(TestPattern, StaysInsideThePictureAndSkipsMissingPlanes) {
    // Odd size: 2 chroma columns and 1 chroma row are drawn; the rest of the
    // buffer (padding, the odd column) keeps the pool's black.
    FramePool pool(5, 3, 1);
    // Anything drawn outside would show: the third pair would hold 133 and 188, and Cr in the
    // second chroma row 187, instead of 128.
    auto buffer = pool.acquire();
    TestPattern::draw(0, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV, 5, 3);
    EXPECT_EQ(buffer->y()[5], 16);  // padding right of the picture (black)
    EXPECT_EQ(buffer->uv()[4], 128);
    EXPECT_EQ(buffer->uv()[5], 128);
    EXPECT_EQ(buffer->uv()[buffer->strideUV + 1], 128);  // chroma row 1 of 3/2 = 1 row

    FramePool other(64, 64, 1);
    auto b = other.acquire();
    TestPattern::draw(3, b->y(), b->strideY, nullptr, b->strideUV, 64, 64);
    EXPECT_EQ(b->uv()[1], 128);  // chroma skipped
    // Frame 3 shifts by 12 columns, still within the first cell, so the row alone moves the value
    // one step from 16 to 31. Luma is drawn although the chroma pointer is null.
    EXPECT_EQ(b->y()[60 * b->strideY], 31);
    TestPattern::draw(0, nullptr, b->strideY, b->uv(), b->strideUV, 64, 64);
    EXPECT_EQ(b->uv()[1], 188);
    // The only buffer is still held by b, so the pool answers null; it can be had again after
    // b.reset().
    auto c = other.acquire();
    EXPECT_EQ(c, nullptr);
    b.reset();
    auto d = other.acquire();
    TestPattern::draw(0, d->y(), d->strideY, d->uv(), d->strideUV, 64, 0);  // height 0
    EXPECT_EQ(d->uv()[1], 188);  // untouched since the last draw
}

TEST(TestPatternSource, PeriodIsIntegerMillisecondsAndNeverZero) {
    // 1000 / fps in whole milliseconds: 1000 / 30 = 33. For 5000 the division gives 0, which is
    // raised to 1 ms.
    EXPECT_EQ(TestPatternSource::period(30), 33ms);
    EXPECT_EQ(TestPatternSource::period(60), 16ms);
    EXPECT_EQ(TestPatternSource::period(1), 1000ms);
    EXPECT_EQ(TestPatternSource::period(1000), 1ms);
    EXPECT_EQ(TestPatternSource::period(5000), 1ms);
}

// Collects what a source delivers.
struct Sink {
    struct Seen {
        int64_t pts;
        int32_t timescale;
        int32_t width, height;
        int y00;
        std::chrono::steady_clock::time_point at;
        bool onOwnThread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
    std::vector<VideoFramePtr> held;
    bool hold = false;
    std::thread::id testThread = std::this_thread::get_id();

    TestPatternSource::SampleCallback callback() {
        // Captures the collector by pointer. The tests therefore declare it before the source, so
        // that it is destroyed after it.
        return [this](VideoFramePtr frame) {
            std::lock_guard lock(mutex);
            seen.push_back({frame->ptsValue, frame->ptsTimescale, frame->width, frame->height,
                            frame->y[0], std::chrono::steady_clock::now(),
                            std::this_thread::get_id() != testThread});
            // Keeping the frame keeps its pool buffer from being used again.
            if (hold) held.push_back(frame);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so frames that came in earlier count and a
        // wakeup can't be missed.
        return changed.wait_for(lock, timeout, [&] { return seen.size() >= count; });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

TEST(TestPatternSource, StartsAfter100MsAndStampsFramesByCount) {
    Sink sink;
    auto source = std::make_shared<TestPatternSource>(64, 48, 30);
    source->setOnSample(sink.callback());
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(source->start());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] test-pattern source started 64x48@30\n"), std::string::npos) << log;
    ASSERT_TRUE(sink.waitFor(10, 5s));
    source->timer()->cancel();

    // A callback may still be running after cancel(), so the records are read under the lock.
    std::lock_guard lock(sink.mutex);
    EXPECT_GE(sink.seen[0].at - started, 95ms);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(sink.seen[i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(sink.seen[i].timescale, 30);
        EXPECT_EQ(sink.seen[i].width, 64);
        EXPECT_EQ(sink.seen[i].height, 48);
        EXPECT_TRUE(sink.seen[i].onOwnThread);
    }
    EXPECT_EQ(sink.seen[0].y00, 16);
    EXPECT_EQ(sink.seen[8].y00, 31);  // frame 8 has scrolled by one cell
    // The timer runs at a fixed rate from its first firing and never early:
    // frame 9 comes at least 100 ms + 9 periods of 33 ms after start().
    EXPECT_GE(sink.seen[9].at - started, 100ms + 9 * 33ms);
}

TEST(TestPatternSource, RefusesAFrameRateWithoutAPeriod) {
    // Zero and negative rates have no period, and 1 << 31 is one above what the frame's 32-bit
    // timescale can hold.
    for (int64_t fps : {int64_t{0}, int64_t{-5}, int64_t{1} << 31}) {
        Sink sink;
        auto source = std::make_shared<TestPatternSource>(64, 48, fps);
        source->setOnSample(sink.callback());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(source->start());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("test-pattern source not started: invalid frame rate 64x48@" +
                           std::to_string(fps)),
                  std::string::npos)
            << log;
        EXPECT_EQ(source->timer(), nullptr);
    }
}

TEST(TestPatternSource, SkipsFramesWhileEveryBufferIsHeldAndKeepsItsCount) {
    Sink sink;
    sink.hold = true;
    auto source = std::make_shared<TestPatternSource>(32, 32, 100);
    source->setOnSample(sink.callback());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(source->start());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sink.waitFor(TestPatternSource::kPoolSize, 5s));
    std::this_thread::sleep_for(100ms);  // ten periods with no free buffer
    EXPECT_EQ(sink.count(), TestPatternSource::kPoolSize);
    {
        std::lock_guard lock(sink.mutex);
        // Frees all the buffers at once. Clearing the flag under the same lock keeps the next
        // frame from being held again.
        sink.held.clear();
        sink.hold = false;
    }
    ASSERT_TRUE(sink.waitFor(TestPatternSource::kPoolSize + 1, 5s));
    source->timer()->cancel();
    std::lock_guard lock(sink.mutex);
    // The timer went on firing while the pool was empty, but the stamp counts delivered frames, so
    // the next one follows on without a gap.
    EXPECT_EQ(sink.seen[TestPatternSource::kPoolSize].pts,
              static_cast<int64_t>(TestPatternSource::kPoolSize));
}

TEST(TestPatternSource, CancelledOrReleasedSourceStopsProducing) {
    for (bool release : {false, true}) {
        Sink sink;
        auto source = std::make_shared<TestPatternSource>(32, 32, 200);
        source->setOnSample(sink.callback());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(source->start());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sink.waitFor(2, 5s));
        if (release)
            source.reset();
        else
            source->timer()->cancel();
        std::this_thread::sleep_for(30ms);  // a handler already running may finish
        size_t settled = sink.count();
        // Twelve periods at 5 ms: a source still running would have added to the count.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(sink.count(), settled) << (release ? "released" : "cancelled");
    }
}

TEST(TestPatternSource, WithoutBuffersTheTimerRunsIdle) {
    Sink sink;
    auto source = std::make_shared<TestPatternSource>(0, 48, 100);
    source->setOnSample(sink.callback());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(source->start());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("test-pattern source started 0x48@100"), std::string::npos) << log;
    // Long enough for the 100 ms start delay and about ten firings, so a count of zero means that
    // firings yielded no frame, not that none was due.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_NE(source->timer(), nullptr);
}

}  // namespace
