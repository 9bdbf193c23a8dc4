/*
 * Receives raw pictures from one PipeWire node and hands the usable ones to a callback. Opening
 * builds the chain of thread loop, context, core and stream, and offers the accepted formats; the
 * negotiated one arrives in onParamChanged, which records size and byte order and asks for
 * buffers. From then on onProcess dequeues buffers, and deliver checks them against that format
 * before calling out. Failures from the stream, the core or the negotiation meet in fail. The
 * struct passed to the C listeners is shared between the loop thread and callers under the loop's
 * lock.
 */
#include "platform/pipewire/PipeWireVideoStream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace pipewire {

namespace {

// Bounds both sides, so a row's width * 4 is at most 65536 and fits an int32_t.
constexpr int32_t kMaxSide = 16384;

std::optional<PixelOrder> orderOf(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
            return PixelOrder::bgrx;
        case SPA_VIDEO_FORMAT_BGRA:
            return PixelOrder::bgra;
        case SPA_VIDEO_FORMAT_RGBx:
            return PixelOrder::rgbx;
        case SPA_VIDEO_FORMAT_RGBA:
            return PixelOrder::rgba;
        default:
            return std::nullopt;
    }
}

// What we take: the four 32-bit orders, any size, a fixed rate of 0/1 (the
// producer sends when the picture changes) and at most `maxFps` a second.
const spa_pod* formatParam(spa_pod_builder* b, int maxFps) {
    spa_rectangle defaultSize = SPA_RECTANGLE(1280, 720);
    spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    spa_rectangle maxSize = SPA_RECTANGLE(kMaxSide, kMaxSide);
    spa_fraction variable = SPA_FRACTION(0, 1);
    spa_fraction rate = SPA_FRACTION(uint32_t(maxFps), 1);
    spa_fraction minRate = SPA_FRACTION(1, 1);
    // The pod is built in the bytes behind `b`, so the caller's array must live until the pod has
    // been handed over. A choice names its default first and then the alternatives, which is why
    // BGRx stands twice in a list of five. With `maxFps` 30 the rate range is 1/1 to 30/1,
    // preferring 30/1.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &rate)));
}

}  // namespace

// Everything the PipeWire thread touches. Members other than the callbacks'
// results are used under the thread loop's lock (held by the loop thread
// while it dispatches).
struct PipeWireVideoStream::Loop {
    pw_thread_loop* threadLoop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    FrameCallback onFrame;
    StoppedCallback onStopped;
    bool stopping = false;  // stop() asked: no stop callback any more
    bool told = false;      // the stop callback was called
    int32_t width = 0, height = 0;
    PixelOrder order = PixelOrder::bgrx;
    bool formatKnown = false;
    uint32_t nodeId = 0;

    void fail(const std::string& why) {
        // The first reason wins: a lost daemon can raise a core error and a disconnect one after
        // the other, and the receiver hears of one.
        if (stopping || told) return;
        told = true;
        // The receiver logs the one line, with its own context.
        if (onStopped) onStopped("PipeWire stream of node " + std::to_string(nodeId) + ": " + why);
    }

    void onParamChanged(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return fail("unreadable format");
        auto known = orderOf(info.format);
        // Checked while still unsigned, so the later casts to int32_t cannot overflow. Both sides
        // are at least 1 afterwards, which the size arithmetic in deliver depends on.
        if (!known || info.size.width < 1 || info.size.height < 1 ||
            info.size.width > uint32_t(kMaxSide) || info.size.height > uint32_t(kMaxSide))
            return fail("format not taken: " + std::to_string(info.format) + " " +
                        std::to_string(info.size.width) + "x" + std::to_string(info.size.height));
        order = *known;
        width = int32_t(info.size.width);
        height = int32_t(info.size.height);
        formatKnown = true;
        uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod* params[2];
        // dataType is a bit mask of memory kinds; both named here give a CPU-readable pointer once
        // the stream maps its buffers.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        // Requests the header in which deliver looks for the timestamp and the corrupted flag;
        // deliver copes with a buffer that has none.
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(stream, params, 2);
    }

    // Takes the newest queued buffer; older ones go back unread.
    void onProcess() {
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            // With A, B and C queued, A and B go back as their successors turn up, and C is left
            // to deliver.
            if (newest) pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (!newest) return;
        deliver(newest->buffer);
        // Goes back only after the callback has returned, since the picture points straight into
        // this buffer.
        pw_stream_queue_buffer(stream, newest);
    }

    void deliver(const spa_buffer* buffer) {
        if (!formatKnown || stopping || buffer->n_datas < 1) return;
        auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
        const spa_data& data = buffer->datas[0];
        const spa_chunk* chunk = data.chunk;
        if (!data.data || !chunk || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return;  // no new picture (a cursor-only update)
        // A stride of zero or below is taken as tightly packed rows.
        int32_t stride = chunk->stride > 0 ? chunk->stride : width * 4;
        // The last row needs only its pixels, not the full stride: 1920x1080 with a stride of 8192
        // needs 8192 * 1079 + 7680 = 8846848 bytes.
        uint64_t needed = uint64_t(stride) * uint64_t(height - 1) + uint64_t(width) * 4;
        // The maximum with 1 avoids a division by zero; a `maxsize` of 0 then fails the next test,
        // as `needed` is at least 4.
        uint32_t offset = chunk->offset % std::max<uint32_t>(data.maxsize, 1);
        if (stride < width * 4 || offset + needed > data.maxsize) return;
        VideoPicture picture;
        picture.pixels = static_cast<const uint8_t*>(data.data) + offset;
        picture.stride = stride;
        picture.width = width;
        picture.height = height;
        picture.order = order;
        // pts counts nanoseconds, so 1500000 becomes 1500 microseconds.
        if (header && header->pts > 0) picture.producedMicros = header->pts / 1000;
        onFrame(picture);
    }

    void onStateChanged(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR)
            fail(error ? error : "stream error");
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            fail("stream disconnected");
    }

    void onCoreError(uint32_t id, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        // EPIPE: the daemon went away; other core errors end the stream as well.
        fail(std::string(message ? message : "core error") + " (" + std::strerror(-res) + ")");
    }
};

namespace {

// Captureless lambdas convert to the C function pointers PipeWire expects; `data` is the Loop
// given when the listener was added.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
        static_cast<PipeWireVideoStream::Loop*>(data)->onStateChanged(state, error);
    };
    events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PipeWireVideoStream::Loop*>(data)->onParamChanged(id, param);
    };
    events.process = [](void* data) { static_cast<PipeWireVideoStream::Loop*>(data)->onProcess(); };
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, uint32_t id, int, int res, const char* message) {
        static_cast<PipeWireVideoStream::Loop*>(data)->onCoreError(id, res, message);
    };
    return events;
}();

}  // namespace

Expected<std::unique_ptr<PipeWireVideoStream>> PipeWireVideoStream::open(
    uint32_t nodeId, int maxFps, FrameCallback onFrame, StoppedCallback onStopped) {
    if (maxFps < 1) return Failure{"frame rate out of range: " + std::to_string(maxFps)};
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    // Failures from here on drop `self`, whose destructor runs stop(); that copes with members
    // still null.
    std::unique_ptr<PipeWireVideoStream> self(new PipeWireVideoStream());
    self->loop_ = std::make_unique<Loop>();
    Loop& l = *self->loop_;
    l.nodeId = nodeId;
    l.onFrame = std::move(onFrame);
    l.onStopped = std::move(onStopped);
    l.threadLoop = pw_thread_loop_new("vq2.pipewire", nullptr);
    if (!l.threadLoop) return Failure{"pipewire: cannot make a thread loop"};
    l.context = pw_context_new(pw_thread_loop_get_loop(l.threadLoop), nullptr, 0);
    if (!l.context) return Failure{"pipewire: cannot make a context"};
    if (pw_thread_loop_start(l.threadLoop) < 0) return Failure{"pipewire: cannot start its thread"};

    pw_thread_loop_lock(l.threadLoop);
    // Unlocks before returning, because destroying `self` then stops the loop, and its thread
    // needs the lock to finish. Use it only between the lock above and the unlock below.
    auto failed = [&](const std::string& why) -> Expected<std::unique_ptr<PipeWireVideoStream>> {
        pw_thread_loop_unlock(l.threadLoop);
        return Failure{"pipewire: " + why};
    };
    l.core = pw_context_connect(l.context, nullptr, 0);
    if (!l.core)
        return failed(std::string("cannot connect to the daemon: ") + std::strerror(errno));
    // The listeners keep the address of the heap-allocated Loop, which stays put until stop()
    // frees it.
    pw_core_add_listener(l.core, &l.coreListener, &kCoreEvents, &l);
    l.stream = pw_stream_new(l.core, "velqor screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!l.stream) return failed("cannot make a stream");
    pw_stream_add_listener(l.stream, &l.streamListener, &kStreamEvents, &l);
    uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1] = {formatParam(&b, maxFps)};
    auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
    int res = pw_stream_connect(l.stream, PW_DIRECTION_INPUT, nodeId, flags, params, 1);
    if (res < 0)
        return failed("cannot connect to node " + std::to_string(nodeId) + ": " +
                      std::strerror(-res));
    pw_thread_loop_unlock(l.threadLoop);
    return self;
}

PipeWireVideoStream::~PipeWireVideoStream() {
    stop();
}

void PipeWireVideoStream::stop() {
    if (!loop_) return;
    Loop& l = *loop_;
    if (l.threadLoop) {
        pw_thread_loop_lock(l.threadLoop);
        // Set under the lock, so neither fail nor deliver calls out from here on.
        l.stopping = true;
        if (l.stream) {
            // The hook goes first; otherwise destroying the stream could report a state change
            // into this Loop.
            spa_hook_remove(&l.streamListener);
            pw_stream_destroy(l.stream);
        }
        if (l.core) {
            spa_hook_remove(&l.coreListener);
            pw_core_disconnect(l.core);
        }
        pw_thread_loop_unlock(l.threadLoop);
        // Waits for the loop thread to end, so the lock must be free by now and the caller must
        // not be that thread. The context and the loop are destroyed afterwards, when nothing
        // dispatches on them.
        pw_thread_loop_stop(l.threadLoop);
    }
    if (l.context) pw_context_destroy(l.context);
    if (l.threadLoop) pw_thread_loop_destroy(l.threadLoop);
    loop_.reset();
}

// Offers the full format list again with the new limit, under the lock because the loop thread
// uses the same stream. After stop(), or for a rate below 1, it does nothing.
void PipeWireVideoStream::setMaxFps(int maxFps) {
    if (!loop_ || maxFps < 1) return;
    pw_thread_loop_lock(loop_->threadLoop);
    uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1] = {formatParam(&b, maxFps)};
    if (loop_->stream) pw_stream_update_params(loop_->stream, params, 1);
    pw_thread_loop_unlock(loop_->threadLoop);
}

}  // namespace pipewire
