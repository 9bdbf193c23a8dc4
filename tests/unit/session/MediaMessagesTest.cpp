// Payload layouts of the video and display messages, the tier table, and the
// order of quality changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "media/DisplayMessages.h"
#include "media/QualityTiers.h"
#include "session/MediaState.h"
#include "session/SessionMedia.h"
#include "unit/server/SessionFixture.h"

using VQP::Bytes;
using VQP::MsgType;

namespace {

// Checks the bytes and the order of outgoing messages, and the rules for client requests. The
// SendVideoTest cases push encoded frames through SessionMedia::sendVideo on the fixture's session
// and read the result back with sent(); SetUp calls make() first, because the tests use session
// and conn straight away. The tier and display cases call plain functions without a session. The
// QualityChain case queues numbered tasks on a pool of two threads and checks that they run in the
// order they were queued, without overlap.
class SendVideoTest : public SessionFixture {
protected:
    void SetUp() override { make(); }
};

TEST_F(SendVideoTest, KeyframeWithRecordGivesConfigThenVideoWithConsecutiveNumbers) {
    EncodedFrame frame;
    frame.avcC = Bytes(30);
    for (size_t i = 0; i < 30; ++i) (*frame.avcC)[i] = static_cast<uint8_t>(0xa0 + i);
    frame.keyframe = true;
    frame.ptsMicros = 2500000;  // 2.5 s
    Bytes nals(1000);
    for (size_t i = 0; i < 1000; ++i) nals[i] = static_cast<uint8_t>(i * 7);
    frame.setNals(nals);
    SessionMedia::sendVideo(*session, frame);

    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.type, MsgType::videoCfg);
    EXPECT_EQ(frames[0].header.flags, 0);
    // The config payload is 0x01, the record length as a big-endian 16-bit number, then the record
    // itself: 30 bytes give 0x00 0x1e, and 3 + 30 makes the 33 bytes checked below.
    Bytes config = {0x01, 0x00, 0x1e};
    config.insert(config.end(), frame.avcC->begin(), frame.avcC->end());
    EXPECT_EQ(frames[0].payload, config);
    EXPECT_EQ(frames[0].payload.size(), 33u);

    EXPECT_EQ(frames[1].header.type, MsgType::video);
    EXPECT_EQ(frames[1].header.flags, 0x0002);
    EXPECT_EQ(frames[1].header.seq, frames[0].header.seq + 1);
    // Nine bytes go before the NAL data: the pts as a big-endian 64-bit number, then 1 for a
    // keyframe. 2500000 is 0x2625a0, hence five zero bytes first, and 9 + 1000 gives 1009.
    Bytes video = {0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0x25, 0xa0, 0x01};
    video.insert(video.end(), nals.begin(), nals.end());
    EXPECT_EQ(frames[1].payload, video);
    EXPECT_EQ(frames[1].payload.size(), 1009u);
}

TEST_F(SendVideoTest, OtherFramesAndRecordSizes) {
    struct Case {
        bool keyframe;
        std::optional<size_t> record;
        uint64_t pts;
        std::vector<MsgType> types;
    };
    const Case cases[] = {
        {false, std::nullopt, 0x0102030405060708ull, {MsgType::video}},
        // A keyframe without a record goes out alone, still marked.
        {true, std::nullopt, 0, {MsgType::video}},
        {true, 65535, 1, {MsgType::videoCfg, MsgType::video}},
        // Too long for the 16-bit length: the record is skipped, the frame is not.
        {true, 65536, 2, {MsgType::video}},
    };
    for (const Case& c : cases) {
        // The connection keeps what earlier cases sent, so without this the frame counts would add
        // up over the table.
        conn->sent.clear();
        EncodedFrame frame;
        frame.keyframe = c.keyframe;
        frame.ptsMicros = c.pts;
        frame.setNals(Bytes{0, 0, 0, 1, 0x41});
        if (c.record) frame.avcC = Bytes(*c.record, 0x5a);
        SessionMedia::sendVideo(*session, frame);
        auto frames = sent();
        ASSERT_EQ(frames.size(), c.types.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].header.type, c.types[i]);
        const auto& video = frames.back();
        EXPECT_EQ(video.header.flags, c.keyframe ? 0x0002 : 0);
        ASSERT_EQ(video.payload.size(), 14u);
        // Byte b of the pts is found by shifting right by 56 - 8b: for the first case b = 0 gives
        // 0x01 and b = 7 gives 0x08.
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(video.payload[b], static_cast<uint8_t>(c.pts >> (56 - 8 * b)));
        EXPECT_EQ(video.payload[8], c.keyframe ? 1 : 0);
        if (frames.size() == 2) {
            EXPECT_EQ(frames[0].payload.size(), 3 + *c.record);
            EXPECT_EQ(VQP::u16BE(frames[0].payload, 1), *c.record);
        }
    }
    EXPECT_TRUE(logged("videoCfg skipped: avcC 65536B > 65535B"));
}

TEST_F(SendVideoTest, NothingIsSentOnceTheMediaHaveStopped) {
    session->local<MediaState>().stopped = true;
    EncodedFrame frame;
    frame.setNals(Bytes{1, 2, 3});
    SessionMedia::sendVideo(*session, frame);
    EXPECT_TRUE(sent().empty());
}

TEST(QualityTiers, TableAndPayloadRules) {
    // A tier payload must be exactly one byte. Its range isn't checked here: 0xff passes and is
    // turned down later by tier(), which gives null for it.
    EXPECT_EQ(Quality::tierByte(Bytes{}), std::nullopt);
    EXPECT_EQ(Quality::tierByte(Bytes{0, 0}), std::nullopt);
    EXPECT_EQ(Quality::tierByte(Bytes{2}), 2);
    EXPECT_EQ(Quality::tierByte(Bytes{0xff}), 0xff);

    struct Row {
        uint8_t tier;
        int64_t fps, bitrate;
        const char* line;
    };
    const Row rows[] = {
        {0, 60, 12000000, "quality tier=0 → 60fps 12Mbps (queued)"},
        {1, 30, 6000000, "quality tier=1 → 30fps 6Mbps (queued)"},
        {2, 30, 2000000, "quality tier=2 → 30fps 2Mbps (queued)"},
    };
    for (const Row& r : rows) {
        const QualityTier* row = Quality::tier(r.tier);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->fps, r.fps);
        EXPECT_EQ(row->bitrate, r.bitrate);
        EXPECT_EQ(Quality::queuedLine(r.tier, *row), r.line);
    }
    EXPECT_EQ(Quality::tier(3), nullptr);
    EXPECT_EQ(Quality::tier(255), nullptr);
}

TEST(QualityChain, ChangesRunOneAtATimeInArrivalOrder) {
    // Two threads, so that two changes could run at once if the chain didn't hold one back.
    TaskPool pool(2);
    auto chain = std::make_shared<QualityChain>();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    constexpr int kChanges = 40;
    for (int i = 0; i < kChanges; ++i) {
        chain->enqueue(pool, [&, i] {
            // fetch_add returns the count before the addition, so a non-zero value means another
            // change is still between here and the fetch_sub.
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
        // Some arrive while the runner is busy, some after it went idle.
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            // The tasks append to order on pool threads, so its size must be read under the same
            // mutex.
            std::lock_guard lock(mutex);
            if (order.size() == kChanges) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ(order[i], i);
}

TEST(DisplayMessages, SelectAndInfoPayloads) {
    EXPECT_EQ(DisplayMessages::selectIndex(Bytes{}), std::nullopt);
    EXPECT_EQ(DisplayMessages::selectIndex(Bytes{1}), 1);
    EXPECT_EQ(DisplayMessages::selectIndex(Bytes{7, 0, 3}), 7);

    struct Case {
        int64_t count, index;
        Bytes payload;
    };
    // The count is held to 1..255. The index is first held to 0..count - 1, using the count before
    // the cap at 255, and then to 255: with 300 displays, 200 stays as it is and 280 becomes 255,
    // while with 2 displays 7 becomes 1.
    const Case cases[] = {
        {1, 0, {1, 0}},
        {1, 3, {1, 0}},
        {2, 1, {2, 1}},
        {2, 7, {2, 1}},
        {3, 0, {3, 0}},
        {2, -4, {2, 0}},
        {0, 5, {1, 0}},  // never fewer than one
                         // display
        {255, 254, {255, 254}},
        {300, 200, {255, 200}},  // the count is capped, not the index
                                 // within it
        {300, 280, {255, 255}},  // an index beyond one byte is reported as 255
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayMessages::infoPayload(c.count, c.index), c.payload)
            << c.count << " displays, index " << c.index;
}

}  // namespace
