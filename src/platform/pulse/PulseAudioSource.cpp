/*
 * Records what the default output plays by capturing that output's monitor source, and carries on
 * when the default changes or the sound server goes away. Impl is one connection: it connects,
 * looks up the monitor, opens the stream, subscribes to server events, and then runs from
 * callbacks on PulseAudio's loop thread. The outer class owns at most one Impl and a supervisor
 * thread, which replaces a dead Impl with a new one. `startStop_` guards the Impl and the stored
 * callbacks; `watchMutex_` guards the two flags the supervisor waits on, and the loss callback
 * takes only the latter.
 */
#include "platform/pulse/PulseAudioSource.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/Log.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
// The requested capture fragment in microseconds: 10 ms at 48000 Hz is 480 frames, or 3840 bytes
// of stereo 32-bit floats.
constexpr pa_usec_t kFragmentUsec = 10000;

int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Everything below runs with the loop's lock held: callbacks on the loop's
// thread, the rest between pa_threaded_mainloop_lock and _unlock.
struct PulseAudioSource::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    BufferCallback onBuffer;
    // Called once, on the loop's thread, when a running stream loses its server.
    std::function<void()> onLost;
    bool running = false;  // start() has finished successfully
    // Shared by the context and stream callbacks, because a dead connection can fail both and one
    // report per Impl is enough.
    bool lossLogged = false;

    // Callbacks are detached before disconnecting, so closing does not look like a loss, and the
    // stream goes before the context it belongs to. The lock must be released before the loop is
    // stopped, since stopping waits for the loop's thread. For the same reason an Impl must not be
    // destroyed on that thread, nor with its lock held. A null `loop` means there is nothing to
    // close.
    ~Impl() {
        if (loop) {
            pa_threaded_mainloop_lock(loop);
            if (stream) {
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_moved_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_set_subscribe_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
            }
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
        }
    }

    std::string contextError() const { return pa_strerror(pa_context_errno(context)); }

    // Waits (lock held) until `done()` or the time is up.
    template <class Pred>
    bool waitFor(Pred done, std::chrono::milliseconds timeout) {
        // `alarm` lives on this stack frame, and the timer writes to it from the loop's thread.
        // Waiting releases the lock, so callbacks can run meanwhile; those being waited for signal
        // the loop, and the condition is tested anew after each wake-up.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop};
        auto ring = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* a = static_cast<Alarm*>(userdata);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        };
        pa_usec_t usec = static_cast<pa_usec_t>(timeout.count()) * 1000;
        pa_time_event* event =
            pa_context_rttime_new(context, pa_rtclock_now() + usec, ring, &alarm);
        while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
        // Freed before `alarm` goes out of scope, so the timer cannot fire into a dead frame.
        if (event) pa_threaded_mainloop_get_api(loop)->time_free(event);
        // Asked once more, so an answer that came in together with the alarm still counts.
        return done();
    }

    // --- following the default sink's monitor -------------------------------

    void checkDefault() {
        // First link of a chain of requests: server info names the default sink, sink info names
        // its monitor, and the stream is moved there if it is elsewhere. Nobody waits for the
        // answers; dropping our reference does not cancel the request.
        pa_operation* op = pa_context_get_server_info(context, onServerInfo, this);
        if (op) pa_operation_unref(op);
    }

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* userdata) {
        if (!info || !info->default_sink_name || !*info->default_sink_name) return;
        pa_operation* op =
            pa_context_get_sink_info_by_name(c, info->default_sink_name, onDefaultSink, userdata);
        if (op) pa_operation_unref(op);
    }

    static void onDefaultSink(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (eol != 0 || !info || !info->monitor_source_name || !self->stream) return;
        // The device name and index asked for below exist once the stream is ready.
        if (pa_stream_get_state(self->stream) != PA_STREAM_READY) return;
        const char* now = pa_stream_get_device_name(self->stream);
        // This ends the cycle: a finished move triggers onMoved, which runs the check again and
        // finds the stream already on the right monitor.
        if (now && std::strcmp(now, info->monitor_source_name) == 0) return;
        pa_operation* op = pa_context_move_source_output_by_name(
            c, pa_stream_get_index(self->stream), info->monitor_source_name, onMoveDone, self);
        if (op) pa_operation_unref(op);
    }

    static void onMoveDone(pa_context* c, int success, void*) {
        if (!success) {
            vqLog(std::string("audio: cannot follow the default output: ") +
                  pa_strerror(pa_context_errno(c)));
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            static_cast<Impl*>(userdata)->checkDefault();
        }
    }

    // Moved by the server (its output went away) or by us: check where it is.
    static void onMoved(pa_stream*, void* userdata) {
        static_cast<Impl*>(userdata)->checkDefault();
    }

    // --- state and data -----------------------------------------------------

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // Before `running` is set, a failure is reported by the waiting open instead, which the
        // signal below wakes.
        if (self->running && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !self->lossLogged) {
            self->lossLogged = true;
            vqLog(std::string("audio: sound server connection lost: ") +
                  pa_strerror(pa_context_errno(c)));
            // Only announces the loss: the connection cannot be torn down here, on its own loop's
            // thread.
            if (self->onLost) self->onLost();
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (self->running && pa_stream_get_state(s) == PA_STREAM_FAILED && !self->lossLogged) {
            self->lossLogged = true;
            vqLog("audio: capture stream failed: " + self->contextError());
            if (self->onLost) self->onLost();
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const pa_sample_spec* sampleSpec = pa_stream_get_sample_spec(s);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0) {
                vqLog("audio: read failed: " + self->contextError());
                return;
            }
            // No pa_stream_drop here: with nothing peeked there is nothing to drop.
            if (size == 0) return;  // nothing buffered after all
            if (data && self->onBuffer) self->deliver(*sampleSpec, data, size);
            // A hole (data null) is dropped: the monitor had nothing to give.
            pa_stream_drop(s);
        }
    }

    void deliver(const pa_sample_spec& sampleSpec, const void* data, size_t size) {
        auto buffer = std::make_shared<AudioBuffer>();
        AudioFormat format;
        format.sampleRate = sampleSpec.rate;
        format.channels = sampleSpec.channels;
        format.bitsPerChannel = static_cast<uint32_t>(pa_sample_size(&sampleSpec) * 8);
        format.isFloat =
            sampleSpec.format == PA_SAMPLE_FLOAT32LE || sampleSpec.format == PA_SAMPLE_FLOAT32BE;
        format.nonInterleaved = false;
        buffer->format = format;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copied because the peeked memory is valid only until pa_stream_drop.
        buffer->buffers.push_back({std::vector<uint8_t>(bytes, bytes + size), true});
        // The time of delivery on the monotonic clock, in nanoseconds to match the timescale; when
        // the sound was played is not asked.
        buffer->ptsValue = monotonicNanos();
        buffer->ptsTimescale = 1000000000;
        onBuffer(std::move(buffer));
    }

    // --- start ---------------------------------------------------------------

    Expected<void> connect(const std::string& server, std::chrono::milliseconds timeout) {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "velqor");
        if (!context) return Failure{"cannot create a sound client"};
        pa_context_set_state_callback(context, onContextState, this);
        const char* address = server.empty() ? nullptr : server.c_str();
        // Never start a sound server: without one the session goes on silent.
        if (pa_context_connect(context, address, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Failure{"no sound server: " + contextError()};
        }
        // PA_CONTEXT_IS_GOOD covers the connecting states too, so this is true for ready, failed
        // or terminated and false while still under way. A false after the wait therefore means
        // the time ran out.
        auto settled = [&] {
            pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        };
        waitFor(settled, timeout);
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            return Failure{settled() ? "no sound server: " + contextError()
                                     : std::string("no sound server: connection timed out")};
        }
        return {};
    }

    // The monitor source of the default output.
    Expected<std::string> findMonitor(std::chrono::milliseconds timeout) {
        struct Query {
            Impl* self;
            std::string sink, monitor;
            bool serverDone = false, sinkDone = false;
        } q{this, {}, {}};
        auto serverCb = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (info && info->default_sink_name) q->sink = info->default_sink_name;
            q->serverDone = true;
            pa_threaded_mainloop_signal(q->self->loop, 0);
        };
        pa_operation* op = pa_context_get_server_info(context, serverCb, &q);
        bool ok = op && waitFor([&] { return q.serverDone; }, timeout);
        if (op) {
            // Without cancelling, a late answer would write into `q` after this function has
            // returned.
            if (!ok) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (!ok) return Failure{"no answer from the sound server"};
        if (q.sink.empty()) return Failure{"no default output"};

        auto sinkCb = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // The sink arrives in one call and the end of the list in another, so the query is
            // finished at the nonzero `eol`, not at the first answer.
            if (eol == 0 && info && info->monitor_source_name)
                q->monitor = info->monitor_source_name;
            if (eol != 0) q->sinkDone = true;
            pa_threaded_mainloop_signal(q->self->loop, 0);
        };
        op = pa_context_get_sink_info_by_name(context, q.sink.c_str(), sinkCb, &q);
        ok = op && waitFor([&] { return q.sinkDone; }, timeout);
        if (op) {
            if (!ok) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        // Also covers a sink query that timed out or failed without naming a monitor.
        if (q.monitor.empty()) return Failure{"no monitor for output " + q.sink};
        return q.monitor;
    }

    Expected<void> openStream(const std::string& monitor, std::chrono::milliseconds timeout) {
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream = pa_stream_new(context, "desktop sound", &sampleSpec, &map);
        if (!stream) return Failure{"cannot create a stream: " + contextError()};
        pa_stream_set_state_callback(stream, onStreamState, this);
        pa_stream_set_read_callback(stream, onRead, this);
        pa_stream_set_moved_callback(stream, onMoved, this);
        pa_buffer_attr attr;
        // All bits set make each uint32_t field the maximum value, which PulseAudio reads as a
        // request for its default.
        std::memset(&attr, 0xff, sizeof attr);  // server defaults, except:
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sampleSpec));
        // The recording alone does not keep the output awake: once nothing has
        // played for a while the desktop's sound server suspends it, the monitor
        // delivers nothing and a silent desktop costs no AUDIO at all. Sound
        // wakes the output and the fragments flow again.
        constexpr auto kFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                               PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr, kFlags) < 0) {
            return Failure{"cannot record " + monitor + ": " + contextError()};
        }
        auto settled = [&] {
            pa_stream_state_t s = pa_stream_get_state(stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        };
        waitFor(settled, timeout);
        if (pa_stream_get_state(stream) != PA_STREAM_READY) {
            return Failure{"cannot record " + monitor + ": " +
                           (settled() ? contextError() : std::string("timed out"))};
        }
        return {};
    }

    Expected<void> followDefault(std::chrono::milliseconds timeout) {
        pa_context_set_subscribe_callback(context, onEvent, this);
        struct Done {
            Impl* self;
            bool done = false, ok = false;
        } d{this};
        auto cb = [](pa_context*, int success, void* userdata) {
            auto* d = static_cast<Done*>(userdata);
            d->ok = success != 0;
            d->done = true;
            pa_threaded_mainloop_signal(d->self->loop, 0);
        };
        pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, cb, &d);
        bool answered = op && waitFor([&] { return d.done; }, timeout);
        if (op) {
            if (!answered) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        // `ok` stays false on a refusal, a timeout and a request that could not be sent, so one
        // test covers them.
        if (!d.ok) return Failure{"cannot watch the default output: " + contextError()};
        return {};
    }

    // Connects, finds the default output's monitor, records it and follows
    // the default from then on.
    Expected<void> open(const std::string& server, std::chrono::milliseconds timeout) {
        // Each step needs the one before it, and the lock is held throughout except while waiting.
        // The timeout applies per wait, not to the whole: one wait to connect, two to find the
        // monitor, one for the stream and one for the subscription, so 2 seconds could add up to
        // 10.
        if (auto connected = connect(server, timeout); !connected) return connected;
        auto monitor = findMonitor(timeout);
        if (!monitor) return Failure{monitor.error()};
        if (auto recording = openStream(*monitor, timeout); !recording) return recording;
        return followDefault(timeout);
    }
};

namespace {

// Pauses between attempts to reach a sound server that went away.
constexpr std::chrono::milliseconds kFirstRetry{250};
// The pause doubles up to this limit: 250, 500, 1000, 2000, 4000, then 5000 ms.
constexpr std::chrono::milliseconds kMaxRetry{5000};

}  // namespace

PulseAudioSource::PulseAudioSource(std::string server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout) {}

PulseAudioSource::~PulseAudioSource() {
    stop();
}

void PulseAudioSource::setOnServerReturn(std::function<void()> callback) {
    std::lock_guard guard(startStop_);
    onReturn_ = std::move(callback);
}

// With startStop_ held.
Expected<void> PulseAudioSource::open() {
    auto impl = std::make_unique<Impl>();
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) return Failure{"cannot create a sound client loop"};
    if (pa_threaded_mainloop_start(impl->loop) < 0) {
        pa_threaded_mainloop_free(impl->loop);
        // Cleared so that ~Impl does not lock and stop a loop that is already freed.
        impl->loop = nullptr;
        return Failure{"cannot start a sound client loop"};
    }
    pa_threaded_mainloop_lock(impl->loop);
    impl->onBuffer = onBuffer_;
    // Runs on the loop's thread and must not take `startStop_`: the supervisor or stop() may hold
    // it while ~Impl waits for that very thread.
    impl->onLost = [this] {
        {
            std::lock_guard lock(watchMutex_);
            lost_ = true;
        }
        watch_.notify_all();
    };
    auto opened = impl->open(server_, timeout_);
    if (opened) {
        // From here on the state callbacks treat a failure as a loss; earlier ones come back
        // through `opened`.
        impl->running = true;
        // The default may have changed between the query and the subscription.
        impl->checkDefault();
    }
    // Must come before the return, where a failed Impl is destroyed and stops its loop.
    pa_threaded_mainloop_unlock(impl->loop);
    if (opened) impl_ = std::move(impl);
    return opened;  // on failure, ~Impl closes what was opened
}

Expected<void> PulseAudioSource::start(BufferCallback onBuffer) {
    std::lock_guard guard(startStop_);
    // While the supervisor is retrying there is no Impl, so its thread is checked as well.
    if (impl_ || supervisor_.joinable()) return Failure{"already running"};
    onBuffer_ = std::move(onBuffer);
    const auto opened = open();
    // A session that starts while the sound server is down (a desktop still
    // logging in, a restart) gets its sound once the server answers.
    if (!opened)
        vqLog("audio: " + opened.error() + " — capture starts when the sound server answers");
    {
        std::lock_guard lock(watchMutex_);
        lost_ = !opened;
        stopping_ = false;
    }
    supervisor_ = std::thread([this, started = opened.ok()] { supervise(started); });
    return {};
}

// Its own thread: after a loss (or a start that found no server), drops the
// dead connection and makes new ones with growing pauses until the server
// answers (or stop()).
void PulseAudioSource::supervise(bool started) {
    std::unique_lock lock(watchMutex_);
    for (;;) {
        watch_.wait(lock, [&] { return lost_ || stopping_; });
        if (stopping_) return;
        lost_ = false;
        // Released so that stop() can set its flag, and onLost of a new connection can run, while
        // connections are closed and opened below.
        lock.unlock();
        {
            std::lock_guard guard(startStop_);
            impl_.reset();
        }
        auto pause = kFirstRetry;
        for (bool back = false; !back;) {
            lock.lock();
            // Sleeps for the pause but wakes early for stop(): true means a stop was asked for,
            // false that the pause has passed.
            if (watch_.wait_for(lock, pause, [&] { return stopping_; })) return;
            lock.unlock();
            std::function<void()> onReturn;
            {
                std::lock_guard guard(startStop_);
                // Why it failed was said once, at the loss or the start.
                back = open().ok();
                // Copied under the mutex and called below without it, so the callback may use
                // methods that lock `startStop_`, such as currentDevice().
                onReturn = onReturn_;
            }
            pause = std::min(kMaxRetry, pause * 2);
            if (!back) continue;
            vqLog(started ? "audio: sound server back — capture resumed"
                          : "audio: sound server answers — capture started");
            started = true;
            if (onReturn) onReturn();
        }
        // If the new connection was lost meanwhile, `lost_` is already set and the wait above
        // returns at once.
        lock.lock();
    }
}

void PulseAudioSource::stop() {
    {
        // Stopping waits for the loop's thread, so a call from the buffer callback would wait for
        // itself; it is turned away with a log line.
        std::lock_guard guard(startStop_);
        if (impl_ && pa_threaded_mainloop_in_thread(impl_->loop)) {
            vqLog("audio: stop from the capture thread ignored");
            return;
        }
    }
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = true;
    }
    watch_.notify_all();
    // Joined without holding `startStop_`, which the supervisor takes to reconnect; an attempt
    // under way finishes first. Once the thread is gone, it can no longer create a new Impl behind
    // the reset below.
    if (supervisor_.joinable()) supervisor_.join();
    std::lock_guard guard(startStop_);
    impl_.reset();
}

std::string PulseAudioSource::currentDevice() const {
    std::lock_guard guard(startStop_);
    if (!impl_) return {};
    pa_threaded_mainloop_lock(impl_->loop);
    const char* name = impl_->stream ? pa_stream_get_device_name(impl_->stream) : nullptr;
    // The name belongs to the stream, so it is copied before the lock is released.
    std::string device = name ? name : "";
    pa_threaded_mainloop_unlock(impl_->loop);
    return device;
}
