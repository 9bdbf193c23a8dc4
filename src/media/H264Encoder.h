#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"
#include "media/VideoFrame.h"
#include "protocol/Protocol.h"

// One encoded access unit, as the session turns it into VIDEO_CFG and VIDEO.
// The VIDEO message is built in `buffer` itself: the encoder leaves room for
// the frame header and the VIDEO header in front of the NAL units, so the
// picture data is copied once, out of x264, and never again.
struct EncodedFrame {
    // Frame header, then pts (8 bytes) and the keyframe byte.
    static constexpr size_t kHeadroom = VQP::kHeaderSize + 9;

    std::optional<std::vector<uint8_t>> avcC;  // decoder configuration; keyframes only
    bool keyframe = false;
    uint64_t ptsMicros = 0;  // the frame's own time stamp in microseconds
    // kHeadroom bytes of room, then the NAL units with 4-byte big-endian
    // lengths; no SPS/PPS.
    std::vector<uint8_t> buffer;

    VQP::ByteView nals() const {
        return buffer.size() > kHeadroom ? VQP::ByteView(buffer).subspan(kHeadroom)
                                         : VQP::ByteView();
    }
    void setNals(VQP::ByteView nals) {
        buffer.resize(kHeadroom);
        buffer.insert(buffer.end(), nals.begin(), nals.end());
    }
};

// H.264 encoder for one session, built on libx264.
//
// Threads: `encode` is called on the frame source's queue and returns at
// once; x264 runs on the encoder's own thread, which also calls `onEncoded`,
// once per encoded frame, in submission order. At most one frame waits for
// that thread: a newer frame replaces a waiting one, so a slow encoder drops
// frames instead of building latency. Only while the stream's first frame is
// encoded (x264's slowest: a keyframe, and x264 warms up on it) may two wait,
// the second frame given and the newest, so a stream never misses its second
// picture. `stop`, `requestKeyframe` and `updateQuality` may be called from
// any thread; `updateQuality` waits for the frame being encoded. Never call
// `stop` or `updateQuality` from inside `onEncoded` (the callback only
// schedules work elsewhere).
//
// A source may go quiet while its picture does not change. The encoder keeps
// the last frame it was given (shared, not copied), so a keyframe request or
// a quality change on a still picture re-encodes that picture as an IDR frame
// stamped with the current time on the source's time line. Frames come out
// one per frame given, with no frame held back inside x264, and the bit rate
// holds per real second whatever rate the frames arrive at.
class H264Encoder {
public:
    using EncodedCallback = std::function<void(EncodedFrame)>;

    // Values are checked by start(). Width and height are rounded down to
    // even (4:2:0 needs whole chroma samples).
    H264Encoder(int64_t width, int64_t height, int64_t fps, int64_t bitrate);
    ~H264Encoder();  // stops

    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Opens x264 and starts the encoder thread; logs "encoder started ...".
    // A failure's text is in the form `Error Domain=vq2.enc Code=<n>
    // "<reason>"`; the encoder stays unusable. Codes: 1 invalid parameters,
    // 2 preset or profile rejected, 3 x264 could not open, 4 already started
    // or stopped.
    Expected<void> start();
    // Ends encoding; a frame being encoded finishes but is not delivered.
    void stop();
    // The next frame to come out is an IDR frame: the waiting frame if there
    // is one, else the next frame given if it comes within a frame time (at
    // most 100 ms), else the last frame given, encoded again and stamped with
    // its pts plus the time passed since it was given. Several requests
    // before it comes out give one keyframe, as does a request while a
    // requested keyframe is being encoded. Before the first frame the request
    // waits for it. Nothing happens unless started.
    void requestKeyframe();
    // The frames given from now on show another picture (a display switch):
    // the waiting and kept frames are dropped and a pending re-encode
    // cancelled, so nothing of the old picture comes out again, and the next
    // frame given is an IDR frame. A frame being encoded still comes out.
    void startNewPicture();
    // Changes bit rate and the keyframe cadence live and forces a keyframe as
    // requestKeyframe does; logs one line. Nothing happens unless started.
    void updateQuality(int64_t fps, int64_t bitrate);
    // Queues one NV12 frame of at least the encoder's size (larger frames are
    // cropped at the bottom and right). Frames without planes or with an
    // invalid timescale are dropped.
    void encode(VideoFramePtr frame);
    // May be set at any time; later frames go to the new callback.
    void setOnEncoded(EncodedCallback callback);

    // x264 slice threads (default 2, suited to a 2-core machine; 0 lets x264
    // choose). Only before start().
    void setThreads(int threads) { threads_ = threads; }

    // Microseconds on the clock of the frames' time stamps; CLOCK_MONOTONIC
    // unless set. Only before start().
    using Clock = std::function<int64_t()>;
    void setClock(Clock clock);

    // The values given at construction, before rounding. They do not follow
    // updateQuality.
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    int64_t fps() const { return fps_; }
    int64_t bitrate() const { return bitrate_; }

private:
    struct Core;

    const int64_t width_;
    const int64_t height_;
    const int64_t fps_;
    const int64_t bitrate_;
    int threads_ = 2;
    std::shared_ptr<Core> core_;  // shared with the encoder thread
    std::thread thread_;
};
