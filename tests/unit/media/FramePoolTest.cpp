/*
 * Checks that a pool of picture buffers hands out no more than its capacity, takes a buffer back
 * once nothing shares it, and lays out both planes with padded rows.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/FramePool.h"

namespace {

TEST(FramePool, HandsOutAtMostItsCapacityAndReusesReleasedBuffers) {
    FramePool pool(64, 48, 2);
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool.acquire(), nullptr);

    // Only the address is kept for the comparison; a second shared pointer would keep the buffer
    // from returning to the pool.
    FramePool::Buffer* first = a.get();
    a.reset();
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.created(), 2u);
}

TEST(FramePool, ABufferComesBackWhenTheLastFrameSharingItIsReleased) {
    FramePool pool(64, 48, 1);
    auto frame = makeFrame(pool.acquire(), 5, 1000000);
    // Both frames share the pool's one buffer and differ in their time stamps, so the pool stays
    // empty until both are gone.
    auto later = retimeFrame(*frame, 9, 1000000);
    EXPECT_EQ(later->y, frame->y);
    EXPECT_EQ(later->ptsValue, 9);
    EXPECT_EQ(frame->ptsValue, 5);
    frame.reset();
    EXPECT_EQ(pool.acquire(), nullptr);  // the retimed frame still shows it
    std::thread([f = std::move(later)]() mutable { f.reset(); }).join();  // any thread
    EXPECT_NE(pool.acquire(), nullptr);
}

TEST(FramePool, BuffersOutliveThePool) {
    std::shared_ptr<FramePool::Buffer> kept;
    {
        FramePool pool(16, 16, 1);
        kept = pool.acquire();
    }
    kept->y()[0] = 1;  // still valid; freed without a pool to return to
    kept.reset();
}

TEST(FramePool, PlanesCoverOddSizesAndStartBlack) {
    struct Case {
        int32_t w, h;
        int32_t strideY, strideUV;
        size_t bytes;
    };
    // The strides are the widths rounded up to a multiple of 32, and an odd height rounds the
    // chroma rows up: 3x3 takes 3 luma and 2 chroma rows of 32 bytes, 160 in all.
    const Case cases[] = {
        {3, 3, 32, 32, 32 * 3 + 32 * 2},
        {1920, 1080, 1920, 1920, 1920 * 1080 * 3 / 2},
        {33, 1, 64, 64, 64 + 64},
    };
    for (const Case& c : cases) {
        FramePool pool(c.w, c.h, 1);
        auto buffer = pool.acquire();
        EXPECT_EQ(buffer->bytes.size(), c.bytes);
        // Luma 16 with chroma 128 is black in limited-range video.
        EXPECT_EQ(buffer->y()[0], 16);
        EXPECT_EQ(buffer->bytes.back(), 128);
        auto frame = makeFrame(buffer, 0, 1);
        EXPECT_EQ(frame->width, c.w);
        EXPECT_EQ(frame->height, c.h);
        EXPECT_EQ(frame->strideY, c.strideY);
        EXPECT_EQ(frame->strideUV, c.strideUV);
        EXPECT_EQ(frame->uv, frame->y + size_t(c.strideY) * c.h);
    }
}

}  // namespace
