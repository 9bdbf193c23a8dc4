// The send queue's policy without sockets: order, drops, numbering, the
// keyframe request after a drain and the episode log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server/Outbox.h"

using Kind = Outbox::Kind;
using VQP::MsgType;

namespace {

using Clock = Outbox::Clock;
// Time is passed into every call that needs it, so the tests move a made-up clock forward and
// never sleep.
const Clock::time_point t0{};

Clock::time_point at(int ms) {
    return t0 + std::chrono::milliseconds(ms);
}

// A frame of `kind` whose payload starts with `id` and is `size` bytes long in all.
VQP::Bytes frameOf(Kind kind, uint8_t id, size_t size) {
    // A keyframe has the same message type as other video and differs only in flag 2.
    static const std::map<Kind, std::pair<MsgType, uint16_t>> types = {
        {Kind::control, {MsgType::pong, 0}},         {Kind::videoConfig, {MsgType::videoCfg, 0}},
        {Kind::keyframe, {MsgType::video, 2}},       {Kind::video, {MsgType::video, 0}},
        {Kind::audioConfig, {MsgType::audioCfg, 0}}, {Kind::audio, {MsgType::audio, 0}},
    };
    const auto [type, flags] = types.at(kind);
    // size includes the header: 100 gives a payload of 100 - kHeaderSize bytes. A size that leaves
    // no room still gets one byte, because the id has to go somewhere.
    VQP::Bytes payload(size > VQP::kHeaderSize ? size - VQP::kHeaderSize : 1, 0);
    payload[0] = id;
    // The sequence number stays 0 here; the outbox writes the real one when the frame leaves.
    return VQP::encodeFrame(type, 0, payload, flags);
}

// A VIDEO_CFG is F and an AUDIO_CFG is A, while plain audio is a small a.
char letter(Kind kind) {
    switch (kind) {
        case Kind::control:
            return 'C';
        case Kind::videoConfig:
            return 'F';
        case Kind::keyframe:
            return 'K';
        case Kind::video:
            return 'V';
        case Kind::audioConfig:
            return 'A';
        case Kind::audio:
            return 'a';
    }
    return '?';
}

std::string label(const Outbox::Item& item) {
    // The first payload byte is the id that frameOf() put there, so a label such as K3 is read
    // from the frame's real bytes.
    return letter(item.kind) + std::to_string(item.frame[VQP::kHeaderSize]);
}

// One step of a script: push a frame at a time, take the next write, or settle.
struct Op {
    // A push uses all the fields below, take and settle use only ms, and flush uses none.
    enum What { push, take, flush, settle } what;
    Kind kind = Kind::control;
    uint8_t id = 0;
    size_t size = 100;
    int ms = 0;
};
Op push(Kind kind, uint8_t id, size_t size = 100, int ms = 0) {
    return {Op::push, kind, id, size, ms};
}
Op take() {
    return {Op::take};
}
Op flush() {
    return {Op::flush};
}
Op settle(int ms = 0) {
    return {Op::settle, Kind::control, 0, 0, ms};
}
Op drain() {
    // No real step has a negative time, so ms = -1 serves as the mark that run() turns into
    // repeated takes.
    return {Op::take, Kind::control, 0, 0, -1};
}  // take until empty

struct Result {
    std::string written;  // "C1 F2+K3 ..." ('+' joins one write)
    std::string dropped;
    std::string advice;  // "key" for a keyframe request, "log" for an episode line
};

// Plays a script against the outbox and writes down what came out as short words. The box is the
// caller's, so its state can be checked after the script or used for further steps.
Result run(Outbox& box, const std::vector<Op>& ops) {
    Result r;
    auto add = [](std::string& s, const std::string& word) { s += (s.empty() ? "" : " ") + word; };
    auto takeOne = [&](bool flushing) {
        // One take may give several items that belong to a single write; they become one word
        // joined by plus signs. With flushing set, a VIDEO_CFG that is still waiting for its
        // keyframe is released as well.
        auto items = box.take(flushing);
        std::string word;
        for (const auto& item : items) word += (word.empty() ? "" : "+") + label(item);
        if (!word.empty()) add(r.written, word);
        return !items.empty();
    };
    for (const Op& op : ops) {
        switch (op.what) {
            case Op::push:
                // push() returns what it dropped, oldest first; the frame just pushed can be among
                // them.
                for (const auto& item :
                     box.push(frameOf(op.kind, op.id, op.size), nullptr, at(op.ms)))
                    add(r.dropped, label(item));
                break;
            case Op::take:
                if (op.ms < 0)
                    while (takeOne(false)) {
                    }
                else
                    takeOne(false);
                break;
            case Op::flush:
                takeOne(true);
                break;
            case Op::settle: {
                // settle() is asked for advice at a given time. Both parts can be absent, and then
                // the script leaves no word.
                auto advice = box.settle(at(op.ms));
                if (advice.requestKeyframe) add(r.advice, "key");
                if (advice.logLine) add(r.advice, "log");
                break;
            }
        }
    }
    return r;
}

TEST(Outbox, ClassifiesByTypeAndKeyframeFlag) {
    struct Case {
        MsgType type;
        uint16_t flags;
        Kind kind;
    };
    // 0xfffd has every bit set except the one with value 2 and still counts as plain video, so
    // only that bit decides. The clipboard case carries flag 2 and stays control, so the flag has
    // a meaning for video alone.
    const Case cases[] = {
        {MsgType::video, 0, Kind::video},
        {MsgType::video, 2, Kind::keyframe},
        {MsgType::video, 0xfffd, Kind::video},
        {MsgType::videoCfg, 0, Kind::videoConfig},
        {MsgType::audio, 0, Kind::audio},
        {MsgType::audioCfg, 0, Kind::audioConfig},
        {MsgType::pong, 0, Kind::control},
        {MsgType::bye, 0, Kind::control},
        {MsgType::welcome, 0, Kind::control},
        {MsgType::displayInfo, 0, Kind::control},
        {MsgType::clipboardPayload, 2, Kind::control},
        {MsgType::cursorShape, 0, Kind::control},
        {MsgType::pairOk, 0, Kind::control},
        {MsgType::authOk, 0, Kind::control},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outbox::classify(VQP::encodeFrame(c.type, 1, VQP::Bytes(3), c.flags)), c.kind)
            << VQP::name(c.type) << " flags " << c.flags;
    }
    EXPECT_EQ(Outbox::classify(VQP::Bytes(5, 0x11)), Kind::control);  // too short for a header
}

TEST(Outbox, OrderDropsAndAdviceFollowThePolicy) {
    using K = Kind;
    // Trace of the byte limit case: K1 and V2 fill 800 bytes, so V3 would make 1200 and is
    // dropped. V4 would fit, but it depends on the missing V3 and is dropped too. F5 fits, and K6
    // then starts a new chain, so K1 and V2 are thrown away and 450 bytes remain queued.
    struct Case {
        const char* what;
        // Trace of the oldest audio case: a1, A2, a3 and a4 add up to 950 bytes. a5 would make
        // 1250, so a1 goes and 950 remain; a6 does the same to a3. A2 is older than a3 but stays,
        // since the audio after it cannot be decoded without its configuration.
        std::vector<Op> ops;
        // Control bytes do not count towards the media limit: with 10000 bytes of control queued,
        // V4 still joins V1, as media stands at 950 of 1000.
        Result expected;
    };
    // Limits for every case: 1000 bytes, 1000 ms of media.
    const Case cases[] = {
        {"under the limits everything goes in order",
         {push(K::videoConfig, 1), push(K::keyframe, 2), push(K::audioConfig, 3), push(K::audio, 4),
          push(K::video, 5), push(K::control, 6), drain(), settle()},
         {"C6 F1+K2 A3 a4 V5", "", ""}},
        {"control goes ahead of queued media, each keeping its order",
         {push(K::video, 1), push(K::audio, 2), take(), push(K::video, 3), push(K::control, 4),
          push(K::control, 5), drain()},
         {"V1 C4 C5 a2 V3", "", ""}},
        {"a VIDEO_CFG waits for its keyframe; control goes meanwhile, nothing between them",
         {push(K::videoConfig, 1), take(), push(K::control, 2), take(), push(K::keyframe, 3),
          push(K::control, 4), drain()},
         {"C2 C4 F1+K3", "", ""}},
        {"a VIDEO_CFG alone goes out when the connection flushes",
         {push(K::videoConfig, 1), take(), flush()},
         {"F1", "", ""}},
        {"over the byte limit: P frames dropped until a keyframe, which replaces queued video",
         {push(K::keyframe, 1, 400), push(K::video, 2, 400), push(K::video, 3, 400),
          push(K::video, 4, 50), push(K::videoConfig, 5, 50), push(K::keyframe, 6, 400),
          push(K::video, 7, 100), drain()},
         {"F5+K6 V7", "V3 V4 K1 V2", ""}},
        {"the keyframe's own VIDEO_CFG stays, older ones go with their keyframes",
         {push(K::videoConfig, 1), push(K::keyframe, 2, 500), push(K::video, 3, 600),
          push(K::videoConfig, 4), push(K::keyframe, 5, 500), drain()},
         {"F4+K5", "V3 F1 K2", ""}},
        {"audio and AUDIO_CFG survive the keyframe that replaces the video",
         {push(K::keyframe, 1, 500), push(K::audioConfig, 2), push(K::audio, 3),
          push(K::video, 4, 600), push(K::keyframe, 5, 300), drain()},
         {"A2 a3 K5", "V4 K1", ""}},
        {"a keyframe over the limits is still queued",
         {push(K::video, 1, 900), push(K::keyframe, 2, 5000), drain()},
         {"K2", "V1", ""}},
        {"the oldest audio goes first, AUDIO_CFG never",
         {push(K::audio, 1, 300), push(K::audioConfig, 2, 50), push(K::audio, 3, 300),
          push(K::audio, 4, 300), push(K::audio, 5, 300), push(K::audio, 6, 300), drain()},
         {"A2 a4 a5 a6", "a1 a3", ""}},
        {"the age limit drops like the byte limit",
         {push(K::keyframe, 1, 100, 0), push(K::video, 2, 100, 500), push(K::video, 3, 100, 1001),
          push(K::audio, 4, 100, 1001), drain()},
         {"K1 V2", "V3 a4", ""}},
        {"control frames are never dropped, however many",
         {push(K::video, 1, 900), push(K::control, 2, 5000), push(K::control, 3, 5000),
          push(K::video, 4, 50), drain()},
         {"C2 C3 V1 V4", "", ""}},
        {"after a drop the drained queue asks for one keyframe; the episode ends once one passed",
         {push(K::video, 1, 900), push(K::video, 2, 200), settle(), drain(), settle(),
          push(K::video, 3), settle(), push(K::videoConfig, 4), push(K::keyframe, 5), settle(),
          drain(), settle(), push(K::video, 6), drain(), settle()},
         {"V1 F4+K5 V6", "V2 V3", "key log"}},
        {"a periodic keyframe before the drain ends the skipping without a request",
         {push(K::video, 1, 900), push(K::video, 2, 200), push(K::keyframe, 3, 200), drain(),
          settle()},
         {"K3", "V2 V1", "log"}},
        {"audio drops alone make an episode too",
         {push(K::audio, 1, 600), push(K::audio, 2, 600), drain(), settle(), settle()},
         {"a2", "a1", "log"}},
    };
    // Trace of the keyframe request case: V2 is dropped, and settle() stays silent while V1 is
    // queued. Once V1 has left, it asks for a keyframe. V3 is dropped because skipping goes on,
    // and the next settle() does not ask again. Only after K5 has been written does the log line
    // come, and V6 passes normally.
    for (const Case& c : cases) {
        Outbox box(OutboxLimits{1000, std::chrono::milliseconds(1000)});
        Result r = run(box, c.ops);
        EXPECT_EQ(r.written, c.expected.written) << c.what;
        EXPECT_EQ(r.dropped, c.expected.dropped) << c.what;
        EXPECT_EQ(r.advice, c.expected.advice) << c.what;
        // Every script has to leave the outbox empty, so a frame that was neither written nor
        // dropped is noticed.
        EXPECT_TRUE(box.empty()) << c.what;
    }
}

TEST(Outbox, NumbersFramesInTheOrderTheyLeave) {
    Outbox box(OutboxLimits{1000, std::chrono::milliseconds(1000)});
    box.push(frameOf(Kind::video, 1, 900), nullptr, t0);
    // 900 + 200 is over the limit of 1000.
    box.push(frameOf(Kind::video, 2, 200), nullptr, t0);  // dropped
    box.push(frameOf(Kind::videoConfig, 3, 50), nullptr, t0);
    box.push(frameOf(Kind::keyframe, 4, 300), nullptr, t0);  // replaces V1
    box.push(frameOf(Kind::control, 5, 20), nullptr, t0);
    std::vector<std::pair<std::string, uint32_t>> wire;
    for (auto items = box.take(); !items.empty(); items = box.take()) {
        for (const auto& item : items) {
            // std::get throws if parsing gave an error instead of a header, so a damaged frame
            // fails the test here.
            auto header = std::get<VQP::Header>(VQP::parseHeader(item.frame));
            wire.emplace_back(label(item), header.seq);
            EXPECT_EQ(header.length + VQP::kHeaderSize, item.frame.size());
        }
    }
    // Dropped frames use up no number. Of five frames pushed three leave, numbered 1 to 3, and the
    // reader sees no gap; C5 was pushed last but goes first and so gets 1.
    EXPECT_EQ(wire,
              (std::vector<std::pair<std::string, uint32_t>>{{"C5", 1}, {"F3", 2}, {"K4", 3}}));
}

TEST(Outbox, EpisodeLineCountsTheDrops) {
    Outbox box(OutboxLimits{1000, std::chrono::milliseconds(1000)});
    box.push(frameOf(Kind::video, 1, 900), nullptr, at(0));
    // Ten frames of 2000 bytes, at 20 to 110 ms. None fits, and the first of them opens the
    // episode.
    for (uint8_t i = 2; i < 12; ++i) box.push(frameOf(Kind::video, i, 2000), nullptr, at(10 * i));
    box.push(frameOf(Kind::audio, 20, 600), nullptr, at(200));
    box.push(frameOf(Kind::audio, 21, 600), nullptr, at(200));     // drops a20
    box.push(frameOf(Kind::keyframe, 30, 100), nullptr, at(300));  // replaces V1
    while (!box.take().empty()) {
    }
    auto advice = box.settle(at(2500));
    ASSERT_TRUE(advice.logLine);
    // The 11 video frames are the ten large ones and V1. The bytes are 20000 + 900 + 2 * 600 =
    // 22100, shown as 22 kB, and the time from the first drop at 20 ms to 2500 ms is 2.48 s, shown
    // as 2.5.
    EXPECT_EQ(*advice.logLine,
              "slow reader: dropped 11 video frames, 2 audio chunks (22 kB) in 2.5 s");
    EXPECT_EQ(box.stats().episodes, 1u);
    EXPECT_EQ(box.stats().droppedVideo, 11u);
    EXPECT_EQ(box.stats().droppedAudio, 2u);
    EXPECT_FALSE(box.settle(at(2600)).logLine);  // one line per episode
}

// A reader that stops for ten seconds of a 30 fps stream with audio: what stays
// queued is bounded by the limit plus one keyframe with its VIDEO_CFG.
TEST(Outbox, AStalledReaderHoldsAtMostTheLimitAndOneKeyframe) {
    // The limit is larger than a keyframe but smaller than two, and P frames alone fill it in
    // about a fifth of a second, so the stream is over it nearly all the time.
    const size_t limit = 200000;
    Outbox box(OutboxLimits{limit, std::chrono::milliseconds(1000)});
    const size_t keyframe = 120000, pframe = 30000, audio = 3840, config = 40;
    size_t peak = 0;
    for (int ms = 0; ms < 10000; ms += 10) {
        if (ms % 30 == 0) {  // a frame every 30 ms, a keyframe every 1.98 s
            // 1980 is a multiple of 30, so each keyframe falls on a video step. In ten seconds
            // there are six of them, at 0, 1980 and so on up to 9900 ms.
            const bool key = ms % 1980 == 0;
            if (key) box.push(frameOf(Kind::videoConfig, 1, config), nullptr, at(ms));
            box.push(frameOf(key ? Kind::keyframe : Kind::video, 2, key ? keyframe : pframe),
                     nullptr, at(ms));
        }
        box.push(frameOf(Kind::audio, 3, audio), nullptr, at(ms));
        peak = std::max(peak, box.stats().queuedBytes);
    }
    // A new keyframe is queued even when the limit is used up, hence the extra room: 200000 +
    // 120000 + 40 = 320040 bytes.
    EXPECT_LE(peak, limit + keyframe + config);
    EXPECT_EQ(box.stats().peakQueuedBytes, peak);
    // 334 video frames and 1000 audio chunks are pushed, so these bounds say that most of both
    // were dropped.
    EXPECT_GT(box.stats().droppedVideo, 250u);
    EXPECT_GT(box.stats().droppedAudio, 900u);
    // What resumes is a keyframe chain: the first video written is a keyframe after its config.
    std::vector<Kind> kinds;
    for (auto items = box.take(); !items.empty(); items = box.take())
        for (const auto& item : items) kinds.push_back(item.kind);
    // Audio may come first in the queue, so the search skips to the first item that belongs to
    // video.
    auto firstVideo = std::find_if(kinds.begin(), kinds.end(), [](Kind k) {
        return k == Kind::video || k == Kind::keyframe || k == Kind::videoConfig;
    });
    ASSERT_NE(firstVideo, kinds.end());
    EXPECT_EQ(*firstVideo, Kind::videoConfig);
    // Reading the next element relies on the rule that a VIDEO_CFG leaves only together with its
    // keyframe unless the connection flushes.
    EXPECT_EQ(*(firstVideo + 1), Kind::keyframe);
}

}  // namespace

// Control frames are never thinned, so a peer that lets them pile up past the
// budget loses the connection: everything queued goes, only a BYE may follow.
TEST(Outbox, ControlFramesPastTheBudgetLeaveOnlyABye) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::string written;
        std::string dropped;
        bool overflowed;
    };
    const std::vector<Case> cases = {
        {"under the budget",
         {push(Kind::control, 1), push(Kind::control, 2), drain()},
         "C1 C2",
         "",
         false},
        {"one frame larger than the budget still goes",
         {push(Kind::control, 1, 1000), drain(), push(Kind::control, 2, 1000), drain()},
         "C1 C2",
         "",
         false},
        {"what was written frees the budget",
         {push(Kind::control, 1), push(Kind::control, 2), push(Kind::control, 3), take(),
          push(Kind::control, 4), drain()},
         "C1 C2 C3 C4",
         "",
         false},
        {"the frame that finds it used up drops the queue, media too",
         {push(Kind::keyframe, 1), push(Kind::control, 2), push(Kind::control, 3),
          push(Kind::control, 4), push(Kind::control, 5), push(Kind::audio, 6),
          push(Kind::keyframe, 7), drain()},
         "",
         "C2 C3 C4 K1 C5 a6 K7",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox box;
        // Frames are 100 bytes by default. The budget is compared with what is already queued, not
        // with the sum: a third frame finds 200 bytes and is accepted, and a fourth finds 300 and
        // overflows. This is also why a single frame of 1000 bytes passes when nothing waits.
        box.setControlBudget(250);
        Result r = run(box, c.ops);
        EXPECT_EQ(r.written, c.written);
        // At the overflow the queued control frames are handed back first, then the media, then
        // the frame that caused it. Whatever is pushed later, here a6 and K7, comes straight back.
        EXPECT_EQ(r.dropped, c.dropped);
        EXPECT_EQ(box.overflowed(), c.overflowed);
        if (!c.overflowed) continue;
        // The BYE that answers the overflow is the one frame still queued and written.
        const uint8_t reason = 3;
        // An empty result means the BYE was accepted, although every other push is refused by now.
        EXPECT_TRUE(
            box.push(VQP::encodeFrame(MsgType::bye, 0, VQP::ByteView(&reason, 1)), nullptr, at(0))
                .empty());
        auto out = box.take();
        ASSERT_EQ(out.size(), 1u);
        // Byte 5 of the header holds the message type.
        EXPECT_EQ(VQP::msgTypeFromRaw(out[0].frame[5]), MsgType::bye);
        EXPECT_TRUE(box.empty());
        // Five frames went at the overflow itself and two were refused after it; the BYE is not
        // counted.
        EXPECT_EQ(box.stats().droppedAtOverflow, 7u);
    }
}
