/*
 * Feeds encoded frames to a FrameReader in awkward pieces and checks what comes out. Bytes go in
 * through append, and next is called until it has no complete frame left. Its result has three
 * outcomes: a frame, success without a frame while bytes are missing, or an error for a header
 * that can never become valid. The last test covers the one-line text form of a header.
 */
#include <gtest/gtest.h>

#include "client/Connection.h"
#include "client/FrameReader.h"

using namespace VQClient;

TEST(FrameReader, HeaderSplitOverTwoAppends) {
    FrameReader reader;
    VQP::Bytes frame = VQP::encodeFrame(VQP::MsgType::pong, 1, VQP::Bytes{1, 2, 3});
    // Nothing yet, and no error, while bytes are missing.
    auto needsMore = [&reader] {
        // Success with an empty optional means "wait for more", which callers must tell apart from
        // an error.
        auto result = reader.next();
        return result.ok() && !result->has_value();
    };
    // Ten bytes end before the length field at offset 12, so the payload size is still unknown.
    reader.append(VQP::ByteView(frame).first(10));
    EXPECT_TRUE(needsMore());
    reader.append(VQP::ByteView(frame).subspan(10, 8));
    EXPECT_TRUE(needsMore());  // payload short
    reader.append(VQP::ByteView(frame).subspan(18));
    auto result = reader.next();
    ASSERT_TRUE(result && *result) << result.error();
    EXPECT_EQ((*result)->payload, (VQP::Bytes{1, 2, 3}));
    // Returning a frame also removes its bytes from the buffer.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, SeveralFramesInOneAppendComeOutInOrder) {
    FrameReader reader;
    // A frame with a 29-byte payload followed by empty ones makes the reader advance by different
    // lengths.
    VQP::Bytes bytes = VQP::encodeFrame(VQP::MsgType::welcome, 1, VQP::Bytes(29, 7));
    for (uint32_t seq = 2; seq <= 4; ++seq) {
        VQP::Bytes next = VQP::encodeFrame(VQP::MsgType::video, seq, {}, VQP::kFlagKeyframe);
        bytes.insert(bytes.end(), next.begin(), next.end());
    }
    reader.append(bytes);
    std::vector<uint32_t> seqs;
    // The loop also ends on an error, in which case the sequence list below would be too short.
    for (auto result = reader.next(); result && *result; result = reader.next())
        seqs.push_back((*result)->header.seq);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, BadHeadersAndOversizedLengthsAreErrors) {
    VQP::Bytes badMagic = VQP::encodeFrame(VQP::MsgType::pong, 1, {});
    // Offset 3 is in the magic, 5 is the type, and 12 is the top byte of the big-endian length, so
    // 0x10 there means 0x10000000 bytes.
    badMagic[3] = 1;
    VQP::Bytes unknownType = VQP::encodeFrame(VQP::MsgType::pong, 1, {});
    unknownType[5] = 0x42;
    VQP::Bytes oversized = VQP::encodeFrame(VQP::MsgType::video, 1, {});
    oversized[12] = 0x10;  // 256 MiB announced
    struct Case {
        const char* what;
        VQP::Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"bad magic", badMagic, "parse err magicMismatch"},
        {"unknown type", unknownType, "parse err unknownType(66)"},
        {"oversized", oversized, "oversized payload type=video 268435456B"},
    };
    for (const auto& c : cases) {
        // A fresh reader keeps one case's bad bytes out of the next.
        FrameReader reader;
        reader.append(c.bytes);
        // Only the header has arrived, so the oversized length is refused without waiting for or
        // buffering that payload.
        EXPECT_EQ(reader.next().error(), c.error) << c.what;
    }
}

TEST(FrameReader, DescribeFrameLine) {
    // Flags print as four hex digits, the other numbers in decimal.
    EXPECT_EQ(describeFrame({VQP::MsgType::video, 2, 7, 1234}),
              "frame type=video flags=0x0002 seq=7 len=1234");
}
