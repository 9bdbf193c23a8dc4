#include "media/H264Encoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/Log.h"
#include "media/AvcC.h"
#include "media/FrameRateEstimate.h"
#include "media/KeyframeSchedule.h"
#include "media/MediaTime.h"
#include "media/X264Params.h"

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// How far the real frame rate may drift from the one x264's rate is scaled for.
constexpr double kRateTolerance = 0.04;
// The longest a keyframe request waits for a newer frame before the last
// picture is encoded again.
constexpr std::chrono::milliseconds kReencodeWaitLimit{100};
// 2 x fps frames must stay representable as a 32-bit count.
constexpr int64_t kFpsLimit = int64_t{1} << 30;

Failure encoderFailure(int code, const std::string& reason) {
    return {"Error Domain=vq2.enc Code=" + std::to_string(code) + " \"" + reason + "\""};
}

bool validBitrate(int64_t bitrate) {
    return bitrate > 0 && bitrate <= kInt32Max;
}
bool validFps(int64_t fps) {
    return fps > 0 && fps < kFpsLimit;
}

}  // namespace

struct H264Encoder::Core {
    enum class State { constructed, started, stopped };
    struct Job {
        VideoFramePtr frame;
        bool forceKeyframe = false;
        int64_t ptsMicros = 0;
    };

    // Guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable wake;
    State state = State::constructed;
    bool forceNextKeyframe = false;  // the next frame given is an IDR frame
    // While a request waits for a frame: when to encode the last picture again
    // if no newer frame has come by then.
    std::optional<std::chrono::steady_clock::time_point> reencodeAt;
    // Frames given and not yet taken by the thread: one, a newer frame taking
    // the place of the newest; two while the stream's first frame is encoded.
    std::deque<Job> waiting;
    bool tookFirstFrame = false;
    bool encodingFirstFrame = false;
    VideoFramePtr lastFrame;       // the newest usable frame given to encode
    int64_t lastFrameMicros = 0;   // its pts
    int64_t lastFrameGivenAt = 0;  // `clock` when it was given
    bool requestInFlight = false;  // a requested keyframe is being encoded
    int32_t keyframeFps = 0;       // keyframe cadence; follows updateQuality
    EncodedCallback onEncoded;
    bool reportedBadFrame = false;
    Clock clock = MediaTime::monotonicMicros;

    // The x264 handle and its rate, guarded by `x264Mutex`: held for each
    // encoded frame, so a reconfiguration never runs beside an encode.
    std::mutex x264Mutex;
    x264_t* x264 = nullptr;
    int64_t targetBitrate = 0;  // bits per real second
    double appliedFps = 0;      // the frame rate x264's rate was last scaled for
    FrameRateEstimate rate{1};

    // Encoder thread only (fixed before the thread starts, or its own state).
    int32_t width = 0;
    int32_t height = 0;
    KeyframeSchedule schedule;
    std::optional<int64_t> lastPtsMs;
    std::deque<std::pair<int64_t, int64_t>> inFlight;  // x264 pts (ms) -> pts in microseconds

    void run();
    void encodeOne(const Job& job, int32_t fps);
    void deliver(EncodedFrame frame);
    // With `mutex` held: the keyframe rule of requestKeyframe.
    void requestLocked();
    // With `x264Mutex` held: scales x264's rate for frames arriving at `fps`.
    int applyRate(double fps);
};

void H264Encoder::Core::requestLocked() {
    if (state != State::started) return;
    // The keyframe being encoded comes out after this request: it serves it.
    if (requestInFlight) return;
    if (!waiting.empty()) {
        waiting.front().forceKeyframe = true;
        return;
    }
    forceNextKeyframe = true;
    // A moving picture brings its next frame within a frame time; a still one
    // brings none, so then the last picture is encoded again. Waiting that
    // long lets several requests share one keyframe and spares a moving
    // picture a repeated frame.
    if (lastFrame && !reencodeAt) {
        auto wait = std::chrono::microseconds(1'000'000 / std::max(keyframeFps, int32_t{1}));
        reencodeAt = std::chrono::steady_clock::now() +
                     std::min<std::chrono::microseconds>(wait, kReencodeWaitLimit);
        wake.notify_one();
    }
}

int H264Encoder::Core::applyRate(double fps) {
    x264_param_t param;
    x264_encoder_parameters(x264, &param);
    X264Params::setBitrate(param, targetBitrate, fps);
    appliedFps = fps;
    return x264_encoder_reconfig(x264, &param);
}

void H264Encoder::Core::run() {
    for (;;) {
        Job job;
        int32_t fps;
        {
            std::unique_lock lock(mutex);
            auto ready = [&] {
                return !waiting.empty() || state != State::started ||
                       (reencodeAt && std::chrono::steady_clock::now() >= *reencodeAt);
            };
            while (!ready()) {
                if (reencodeAt)
                    wake.wait_until(lock, *reencodeAt);
                else
                    wake.wait(lock);
            }
            if (state != State::started) break;
            if (waiting.empty()) {
                // No newer frame came: the still picture again, at the current
                // time on the source's time line (capture stamps frames with
                // `clock`; a test pattern counts from 0).
                int64_t elapsed = std::max<int64_t>(clock() - lastFrameGivenAt, 0);
                job = Job{lastFrame, true, lastFrameMicros + elapsed};
                forceNextKeyframe = false;
            } else {
                job = std::move(waiting.front());
                waiting.pop_front();
            }
            reencodeAt.reset();
            requestInFlight = job.forceKeyframe;
            encodingFirstFrame = !std::exchange(tookFirstFrame, true);
            fps = keyframeFps;
        }
        encodeOne(job, fps);
        std::lock_guard lock(mutex);
        requestInFlight = false;  // also when the frame failed
        encodingFirstFrame = false;
    }
    std::lock_guard lock(x264Mutex);
    if (x264) x264_encoder_close(x264);
    x264 = nullptr;
}

void H264Encoder::Core::encodeOne(const Job& job, int32_t fps) {
    const VideoFrame& frame = *job.frame;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 copies the planes into its own frame and never writes to them.
    in.img.plane[0] = const_cast<uint8_t*>(frame.y);
    in.img.i_stride[0] = frame.strideY;
    in.img.plane[1] = const_cast<uint8_t*>(frame.uv);
    in.img.i_stride[1] = frame.strideUV;

    // x264 needs strictly increasing time stamps on its millisecond base.
    int64_t ms = *MediaTime::rescale(job.ptsMicros, 1'000'000, X264Params::kTimebaseDen);
    if (lastPtsMs && ms <= *lastPtsMs) ms = *lastPtsMs + 1;
    lastPtsMs = ms;
    in.i_pts = ms;
    bool forced = job.forceKeyframe || schedule.due(job.ptsMicros, fps);
    in.i_type = forced ? X264_TYPE_IDR : X264_TYPE_AUTO;
    inFlight.emplace_back(ms, job.ptsMicros);

    EncodedFrame out;
    int64_t outPts = 0;
    {
        std::lock_guard lock(x264Mutex);
        if (!x264) return;
        rate.add(job.ptsMicros);
        // Small drifts are left alone: each change costs a reconfiguration.
        double real = rate.fps();
        if (std::abs(real - appliedFps) > appliedFps * kRateTolerance) {
            if (applyRate(real) != 0)
                vqLog("encoder: rate not rescaled for " + std::to_string(real) + "fps");
        }
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t picOut;
        int size = x264_encoder_encode(x264, &nals, &nalCount, &in, &picOut);
        // A failed frame is only missing from the stream; the next keyframe repairs it.
        if (size <= 0 || nalCount <= 0) return;
        // x264 guarantees the payloads of one call are contiguous.
        auto parts = AvcC::splitAccessUnit({nals[0].p_payload, static_cast<size_t>(size)},
                                           EncodedFrame::kHeadroom);
        if (!parts) {
            vqLog("encoder: malformed x264 output dropped");
            return;
        }
        out.keyframe = picOut.b_keyframe != 0;
        if (out.keyframe) out.avcC = AvcC::extractAvcCConfig(parts->parameterSets);
        out.buffer = std::move(parts->nals);
        outPts = picOut.i_pts;
    }
    // Output order equals input order (no B-frames); match by pts all the same.
    while (!inFlight.empty() && inFlight.front().first < outPts) inFlight.pop_front();
    int64_t micros = job.ptsMicros;
    if (!inFlight.empty() && inFlight.front().first == outPts) {
        micros = inFlight.front().second;
        inFlight.pop_front();
    }
    schedule.record(out.keyframe, micros);
    // The wire field is unsigned: a time before the source's zero is sent as 0.
    out.ptsMicros = micros < 0 ? 0 : static_cast<uint64_t>(micros);
    deliver(std::move(out));
}

void H264Encoder::Core::deliver(EncodedFrame frame) {
    EncodedCallback callback;
    {
        std::lock_guard lock(mutex);
        // Handed on: a request from now on needs a keyframe of its own.
        requestInFlight = false;
        if (state != State::started) return;
        callback = onEncoded;
    }
    if (callback) callback(std::move(frame));
}

H264Encoder::H264Encoder(int64_t width, int64_t height, int64_t fps, int64_t bitrate)
    : width_(width),
      height_(height),
      fps_(fps),
      bitrate_(bitrate),
      core_(std::make_shared<Core>()) {}

H264Encoder::~H264Encoder() {
    stop();
}

Expected<void> H264Encoder::start() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::constructed)
            return encoderFailure(4, "encoder already started");
    }
    bool sizeOk = width_ > 1 && width_ <= kInt32Max && height_ > 1 && height_ <= kInt32Max;
    if (!sizeOk || !validFps(fps_) || !validBitrate(bitrate_)) {
        return encoderFailure(1, "invalid parameters " + std::to_string(width_) + "x" +
                                     std::to_string(height_) + " " + std::to_string(fps_) + "fps " +
                                     std::to_string(bitrate_) + "bps");
    }
    X264Params::Settings settings;
    settings.width = static_cast<int32_t>(width_ & ~int64_t{1});
    settings.height = static_cast<int32_t>(height_ & ~int64_t{1});
    settings.fps = static_cast<int32_t>(fps_);
    settings.bitrate = static_cast<int32_t>(bitrate_);
    settings.threads = threads_;

    auto param = X264Params::configure(settings);
    if (!param) return encoderFailure(2, param.error());
    x264_t* x264 = x264_encoder_open(&*param);
    if (!x264) return encoderFailure(3, "x264_encoder_open failed");

    core_->width = settings.width;
    core_->height = settings.height;
    core_->x264 = x264;
    core_->targetBitrate = settings.bitrate;
    core_->appliedFps = settings.fps;
    core_->rate.reset(settings.fps);
    {
        std::lock_guard lock(core_->mutex);
        core_->keyframeFps = settings.fps;
        core_->state = Core::State::started;
    }
    thread_ = std::thread([core = core_] { core->run(); });
    vqLog("encoder started " + std::to_string(settings.width) + "x" +
          std::to_string(settings.height) + " " + std::to_string(settings.bitrate) + "bps");
    return {};
}

void H264Encoder::stop() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::started) return;
        core_->state = Core::State::stopped;
        core_->waiting.clear();
        core_->lastFrame.reset();  // back to the source's pool
    }
    core_->wake.notify_all();
    if (!thread_.joinable()) return;
    // Dropped from its own callback: the thread owns the core and ends
    // after the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void H264Encoder::requestKeyframe() {
    std::lock_guard lock(core_->mutex);
    core_->requestLocked();
}

void H264Encoder::startNewPicture() {
    std::lock_guard lock(core_->mutex);
    if (core_->state != Core::State::started) return;
    core_->waiting.clear();
    core_->lastFrame.reset();  // back to the source's pool
    core_->reencodeAt.reset();
    core_->forceNextKeyframe = true;
}

void H264Encoder::setClock(Clock clock) {
    std::lock_guard lock(core_->mutex);
    if (core_->state == Core::State::constructed && clock) core_->clock = std::move(clock);
}

void H264Encoder::updateQuality(int64_t fps, int64_t bitrate) {
    // Waits for the frame being encoded: x264 cannot be reconfigured mid-frame.
    std::lock_guard x264Lock(core_->x264Mutex);
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::started || !core_->x264) return;
    }
    int fpsStatus = fps > 0 && fps <= kInt32Max ? 0 : -1;
    int keyIntStatus = validFps(fps) ? 0 : -1;
    if (keyIntStatus == 0) {
        std::lock_guard lock(core_->mutex);
        core_->keyframeFps = static_cast<int32_t>(fps);
    }
    // The frame rate sets the keyframe cadence and the rate the source is
    // expected to deliver, from which the real rate is measured again.
    int bitrateStatus = -1;
    if (validBitrate(bitrate)) {
        core_->targetBitrate = bitrate;
        if (keyIntStatus == 0) core_->rate.reset(static_cast<int32_t>(fps));
        bitrateStatus = core_->applyRate(core_->rate.fps());
    }
    {
        std::lock_guard lock(core_->mutex);
        core_->requestLocked();
    }
    std::string target = std::to_string(fps) + "fps " + std::to_string(bitrate) + "bps";
    if (bitrateStatus == 0 && fpsStatus == 0 && keyIntStatus == 0) {
        vqLog("encoder quality updated " + target);
    } else {
        vqLog("encoder updateQuality WARN status bitrate=" + std::to_string(bitrateStatus) +
              " fps=" + std::to_string(fpsStatus) + " keyInt=" + std::to_string(keyIntStatus) +
              " → " + target);
    }
}

void H264Encoder::encode(VideoFramePtr frame) {
    std::lock_guard lock(core_->mutex);
    if (core_->state != Core::State::started) return;
    if (!frame || !frame->y || !frame->uv) return;
    auto micros = MediaTime::toMicros(frame->ptsValue, frame->ptsTimescale);
    bool sizeOk = frame->width >= core_->width && frame->height >= core_->height;
    if (!micros || !sizeOk) {
        // Once per encoder: a source that sends such frames sends nothing else.
        if (!core_->reportedBadFrame) {
            core_->reportedBadFrame = true;
            vqLog("encoder: frame dropped: " + std::to_string(frame->width) + "x" +
                  std::to_string(frame->height) + " timescale " +
                  std::to_string(frame->ptsTimescale) + " for a " + std::to_string(core_->width) +
                  "x" + std::to_string(core_->height) + " stream");
        }
        return;
    }
    bool force = std::exchange(core_->forceNextKeyframe, false);
    core_->reencodeAt.reset();
    // The first frame is x264's slowest (a keyframe, and x264 warms up on it):
    // the frame given meanwhile is kept, so no stream misses its second
    // picture. Otherwise a busy encoder drops frames instead of building latency.
    size_t room = core_->encodingFirstFrame ? 2 : 1;
    if (core_->waiting.size() >= room) {
        // A replaced frame hands its keyframe request on to its successor.
        force = force || core_->waiting.back().forceKeyframe;
        core_->waiting.pop_back();
    }
    core_->lastFrame = frame;
    core_->lastFrameMicros = *micros;
    core_->lastFrameGivenAt = core_->clock();
    core_->waiting.push_back(Core::Job{std::move(frame), force, *micros});
    core_->wake.notify_one();
}

void H264Encoder::setOnEncoded(EncodedCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->onEncoded = std::move(callback);
}
