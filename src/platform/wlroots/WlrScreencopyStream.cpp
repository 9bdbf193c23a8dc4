/*
 * Copies one output into shared memory again and again and passes each changed picture on as a
 * converted frame. Each round is a chain of compositor events: `request()` asks for a frame, the
 * buffer events settle the format and start the copy, and `onReady()` delivers the picture and
 * schedules the next request. One shared-memory buffer is reused between rounds, so just one copy
 * is under way at a time. The chain stops through `stop()`, which is silent, or through `end()`,
 * which reports the reason once.
 */
#include "platform/wlroots/WlrScreencopyStream.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/Log.h"
#include "media/MediaTime.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace wlroots {

namespace {

// Frames a slow consumer may hold (as the X11 source).
constexpr size_t kPoolDepth = 5;
// Bounds the sizes a compositor may announce. At this limit, 16384 x 16384 pixels of 4 bytes make
// 1 GiB, which still fits the signed 32-bit size that wl_shm takes.
constexpr uint32_t kMaxSide = 16384;

// The shared-memory formats taken: 32 bits, the fourth byte ignored.
std::optional<common::PixelOrder> orderOf(uint32_t format) {
    // The format names describe a 32-bit word, the result the bytes in memory: the XRGB word
    // 0xFF102030 is stored as 30 20 10 FF, so blue comes first.
    switch (format) {
        case WL_SHM_FORMAT_XRGB8888:  // little-endian words: B, G, R, X in memory
        case WL_SHM_FORMAT_ARGB8888:
            return common::PixelOrder::bgrx;
        case WL_SHM_FORMAT_XBGR8888:
        case WL_SHM_FORMAT_ABGR8888:
            return common::PixelOrder::rgbx;
        default:
            return std::nullopt;
    }
}

}  // namespace

// One shared-memory picture: the file, our mapping of it and the compositor's buffer over the same
// bytes. The layout is kept beside them so that a later frame can tell whether the buffer still
// fits.
struct WlrScreencopyStream::Shm {
    int fd = -1;
    void* data = MAP_FAILED;
    size_t size = 0;
    wl_buffer* buffer = nullptr;
    uint32_t format = 0, width = 0, height = 0, stride = 0;

    // Each member has a "not made" value that is tested here, so a `make()` that fails halfway
    // cleans up exactly what it had created. For the mapping that value is MAP_FAILED, as mmap()
    // does not report failure with null.
    ~Shm() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data != MAP_FAILED) munmap(data, size);
        if (fd >= 0) ::close(fd);
    }

    static Expected<std::unique_ptr<Shm>> make(wl_shm* shm, uint32_t format, uint32_t width,
                                               uint32_t height, uint32_t stride) {
        auto made = std::make_unique<Shm>();
        made->format = format;
        made->width = width;
        made->height = height;
        made->stride = stride;
        // Widened before multiplying. A 1920 x 1080 picture with a stride of 7680 takes 8294400
        // bytes.
        made->size = size_t(stride) * height;
        made->fd = memfd_create("velqor-screencopy", MFD_CLOEXEC);
        if (made->fd < 0) return Failure{std::string("memfd_create: ") + std::strerror(errno)};
        // A new memfd is empty; without this, touching the mapping would raise SIGBUS.
        if (ftruncate(made->fd, off_t(made->size)) < 0)
            return Failure{std::string("ftruncate: ") + std::strerror(errno)};
        made->data = mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, made->fd, 0);
        if (made->data == MAP_FAILED) return Failure{std::string("mmap: ") + std::strerror(errno)};
        wl_shm_pool* pool = wl_shm_create_pool(shm, made->fd, int32_t(made->size));
        made->buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(width), int32_t(height),
                                                 int32_t(stride), format);
        // The buffer keeps the pool's memory alive, so the pool object is not needed any longer.
        wl_shm_pool_destroy(pool);
        return made;
    }
};

// Turns the protocol's C callbacks into calls on the stream, which is passed as the listener's
// `data`.
struct FrameEvents {
    static WlrScreencopyStream* of(void* data) { return static_cast<WlrScreencopyStream*>(data); }
    static void buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
                       uint32_t height, uint32_t stride) {
        of(data)->onBuffer(format, width, height, stride);
    }
    static void flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
        of(data)->onFlags(flags);
    }
    static void ready(void* data, zwlr_screencopy_frame_v1*, uint32_t secondsHigh,
                      uint32_t secondsLow, uint32_t nanoseconds) {
        // The seconds come as two 32-bit halves: high 1 and low 5 give 4294967301.
        of(data)->onReady((uint64_t(secondsHigh) << 32) | secondsLow, nanoseconds);
    }
    static void failed(void* data, zwlr_screencopy_frame_v1*) { of(data)->onFailed(); }
    static void damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
    static void bufferDone(void* data, zwlr_screencopy_frame_v1*) { of(data)->onBufferDone(); }

    // Filled by position, so the entries have to keep the order of the protocol's events.
    static constexpr zwlr_screencopy_frame_v1_listener kListener = {
        buffer, flags, ready, failed, damage, dmabuf, bufferDone};
};

WlrScreencopyStream::WlrScreencopyStream(wayland::WaylandConnection& connection,
                                         wayland::Outputs& outputs, Protocols protocols,
                                         std::string outputName,
                                         const DisplaySource::StreamConfig& config,
                                         DisplaySource::FrameCallback onFrame,
                                         DisplaySource::StoppedCallback onStopped)
    : connection_(connection),
      outputs_(outputs),
      protocols_(protocols),
      outputName_(std::move(outputName)),
      onFrame_(std::move(onFrame)),
      onStopped_(std::move(onStopped)),
      pool_(int32_t(config.width), int32_t(config.height), kPoolDepth),
      intervalMicros_(1'000'000 / std::max<int64_t>(config.fps, 1)) {}

WlrScreencopyStream::~WlrScreencopyStream() {
    if (unchanged_ > 0)
        vqLog("screen copy of " + outputName_ + ": " + std::to_string(unchanged_) +
              " damaged copies showed nothing new and were not sent");
    if (skipped_ > 0)
        vqLog("screen copy of " + outputName_ + ": " + std::to_string(skipped_) +
              " pictures found no free frame buffer");
}

// The stream must already be owned by a shared_ptr, or weak_from_this() yields an empty pointer
// and the callbacks do nothing. A missing output fails before any listener is added.
Expected<void> WlrScreencopyStream::start() {
    if (!outputs_.proxyOf(outputName_)) return Failure{"no output " + outputName_};
    // Listeners and timers hold the stream weakly, so they neither keep it alive nor reach it
    // after it is destroyed.
    std::weak_ptr<WlrScreencopyStream> weak = weak_from_this();
    outputsListener_ = outputs_.addChangeListener([weak](const std::string& gone) {
        auto self = weak.lock();
        if (self && gone == self->outputName_) self->end("the output is gone");
    });
    lostListener_ = connection_.addLostListener([weak](const std::string&) {
        if (auto self = weak.lock()) self->end("the compositor is gone");
    });
    request();
    return {};
}

void WlrScreencopyStream::stop() {
    // Set first, so a request already scheduled returns without asking for another frame.
    stopped_ = true;
    // The frame goes before the buffer it may be copying into.
    dropFrame();
    shm_.reset();
    outputs_.removeChangeListener(outputsListener_);
    connection_.removeListener(lostListener_);
    onFrame_ = nullptr;
    onStopped_ = nullptr;
}

void WlrScreencopyStream::setFps(int fps) {
    // Takes effect when the next request is scheduled; one already waiting keeps its time.
    intervalMicros_ = 1'000'000 / std::max(fps, 1);
}

void WlrScreencopyStream::request() {
    if (stopped_ || ended_) return;
    // Looked up for each frame, because the output may have gone since the last one.
    wl_output* output = outputs_.proxyOf(outputName_);
    if (!output) return end("the output is gone");
    // The start of the round, from which `scheduleNext()` counts the interval. The fields reset
    // below describe a single frame and would otherwise carry over from the previous one.
    lastRequest_ = wayland::WaylandConnection::Clock::now();
    offered_ = false;
    yInverted_ = false;
    damage_.clear();
    // The pointer is not drawn into the picture, as on X11: the client draws its own.
    frame_ = zwlr_screencopy_manager_v1_capture_output(protocols_.manager, 0, output);
    zwlr_screencopy_frame_v1_add_listener(frame_, &FrameEvents::kListener, this);
}

void WlrScreencopyStream::onBuffer(uint32_t format, uint32_t width, uint32_t height,
                                   uint32_t stride) {
    // The first usable format wins; later ones are ignored until the next request clears
    // `offered_`.
    if (offered_ || !orderOf(format)) return;
    // The sides are checked before `width * 4`, so the product cannot overflow. A row may be
    // padded but not shorter than its pixels: a width of 1920 needs a stride of at least 7680.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || stride < width * 4)
        return;
    offered_ = true;
    format_ = format;
    width_ = width;
    height_ = height;
    stride_ = stride;
    // Before version 3 the buffer types end with the first one.
    if (zwlr_screencopy_frame_v1_get_version(frame_) < 3) onBufferDone();
}

void WlrScreencopyStream::onBufferDone() {
    if (!frame_) return;
    if (!offered_) return end("the compositor offers no 32-bit shared-memory buffer");
    // The buffer is kept while format, size and stride stay the same. After a change, such as a
    // new output mode, the old one is freed first so that both are not held at once.
    if (!shm_ || shm_->format != format_ || shm_->width != width_ || shm_->height != height_ ||
        shm_->stride != stride_) {
        shm_.reset();
        auto made = Shm::make(protocols_.shm, format_, width_, height_, stride_);
        if (!made) return end("shared memory: " + made.error());
        shm_ = *std::move(made);
    }
    // The first frame is copied at once; later ones wait for a change.
    if (firstCopied_ && zwlr_screencopy_frame_v1_get_version(frame_) >= 2)
        zwlr_screencopy_frame_v1_copy_with_damage(frame_, shm_->buffer);
    else
        zwlr_screencopy_frame_v1_copy(frame_, shm_->buffer);
    firstCopied_ = true;
}

void WlrScreencopyStream::onFlags(uint32_t flags) {
    yInverted_ = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}

void WlrScreencopyStream::onDamage(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    auto clamped = [](uint32_t v) { return int32_t(std::min<uint32_t>(v, kMaxSide)); };
    damage_.push_back({clamped(x), clamped(y), clamped(width), clamped(height)});
}

void WlrScreencopyStream::onReady(uint64_t seconds, uint32_t nanoseconds) {
    // A frame object serves one copy and is used up here. The pixels stay readable, since they lie
    // in our own buffer.
    dropFrame();
    if (stopped_ || ended_ || !shm_) return;
    // wlroots stamps the copy on the monotonic clock when the output showed
    // it; a stamp from elsewhere (not within the last second) gives way to now.
    const int64_t now = MediaTime::monotonicMicros();
    // Seconds and nanoseconds become microseconds. With `now` at 10000000, a stamp of 9990000 is
    // kept, while 8500000 (too old) and 10000001 (in the future) are replaced by `now`.
    const int64_t shown = int64_t(seconds) * 1'000'000 + nanoseconds / 1000;
    const int64_t pts = shown > now - 1'000'000 && shown <= now ? shown : now;
    if (!memory_.changed(static_cast<const uint8_t*>(shm_->data), int32_t(shm_->stride),
                         int32_t(shm_->width), int32_t(shm_->height), damage_)) {
        ++unchanged_;
        // The chain has to go on even when nothing is sent, as no other event would start the next
        // request.
        return scheduleNext();
    }
    if (auto buffer = pool_.acquire()) {
        UprightPicture::View copy{static_cast<const uint8_t*>(shm_->data), int32_t(shm_->stride),
                                  int32_t(shm_->width), int32_t(shm_->height)};
        // An inverted copy has its bottom row first, so the view starts at the last row and steps
        // backwards. With a stride of 7680 and 1080 rows it starts at byte 8286720 and moves by
        // -7680; no pixels are moved.
        if (yInverted_) {
            copy.pixels += size_t(shm_->stride) * (shm_->height - 1);
            copy.stride = -copy.stride;
        }
        // The flip comes before the output's transform, which expects a view that runs from top to
        // bottom.
        const auto picture = upright_.apply(copy, outputs_.transformOf(outputName_));
        // The pixel order has a value here, because `onBuffer()` accepted only formats that
        // `orderOf()` knows.
        converter_.convert(picture.pixels, picture.stride, picture.width, picture.height, *buffer,
                           *orderOf(shm_->format));
        onFrame_(makeFrame(std::move(buffer), pts, 1000000));
    } else {
        // No free buffer means the consumer still holds them all; the picture is dropped rather
        // than waited for, which would hold up the connection's thread.
        ++skipped_;
    }
    scheduleNext();
}

// A failed copy ends the stream for good; there is no retry.
void WlrScreencopyStream::onFailed() {
    dropFrame();
    end("the compositor could not copy the output");
}

void WlrScreencopyStream::scheduleNext() {
    // Counted from the last request and not from now, so the time the copy took is not added to
    // the interval: at 60 fps the next request is due 16666 microseconds after the previous one.
    auto next = lastRequest_ + std::chrono::microseconds(intervalMicros_.load());
    std::weak_ptr<WlrScreencopyStream> weak = weak_from_this();
    connection_.postAt(next, [weak] {
        if (auto self = weak.lock()) self->request();
    });
}

// May be called with no frame; nulling the pointer prevents a second destroy and lets
// `onBufferDone()` see that the frame has gone.
void WlrScreencopyStream::dropFrame() {
    if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
}

void WlrScreencopyStream::end(const std::string& why) {
    // The exchange lets only the first reason through, so the callback runs at most once even if
    // the output and the compositor go together. After `stop()` nothing is reported.
    if (stopped_ || ended_.exchange(true)) return;
    dropFrame();
    // The capturer logs the one line ("capture stopped error=...").
    if (onStopped_) onStopped_("screen copy of " + outputName_ + ": " + why);
}

}  // namespace wlroots
