// Encoder and test-pattern speed at the stream sizes that matter.
//
//   BM_Encode/W/H/threads   one frame submitted, waited for, next one: real
//                           time per frame is the encode latency; the
//                           counters give the process CPU (all x264 threads)
//                           per frame and per streamed second at 30 fps.
//   BM_Tier60/threads/sliced the 60 fps tier (12 Mbit/s) at 1920x1080 on x264
//                           directly: each frame encoded as soon as the one
//                           before is out; counters give frames a second,
//                           ms per frame (p50, p99) and how many frames x264
//                           holds back (frame threads hold threads - 1),
//                           and the CPU of all x264 threads per frame.
//   BM_DrawTestPattern/W/H  drawing one pattern frame.
//   BM_LiveTestPattern/W/H  source and encoder running in real time for 3 s:
//                           CPU per streamed second and frames delivered.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/FramePool.h"
#include "media/H264Encoder.h"
#include "media/TestPattern.h"
#include "media/TestPatternSource.h"
#include "media/X264Params.h"

namespace {

// Sets the encoder's frame rate, the rate makeFrame gets with each index, and the factor that
// turns a per-frame cost into a cost per streamed second. BM_Tier60 sets its own 60 instead.
constexpr int kFps = 30;
constexpr int64_t kBitrate = 8000000;  // the server's default

// The clock sums the CPU time of all threads, so encoder workers count while the calling thread
// sleeps in waitFor. A difference can therefore exceed the wall time that passed.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Hands the encoder callback's results to the benchmark thread. The mutex guards the totals, which
// are cumulative and never reset, so each run needs its own Waiter.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    size_t frames = 0;
    size_t bytes = 0;
    size_t keyframes = 0;

    void add(const EncodedFrame& frame) {
        std::lock_guard lock(mutex);
        ++frames;
        bytes += frame.nals().size();
        keyframes += frame.keyframe ? 1 : 0;
        changed.notify_all();
    }
    // The count is the total since construction, not a number of further frames. The predicate is
    // checked before sleeping, so a frame that arrived before the call is not missed. There is no
    // timeout: every submitted frame has to produce an output.
    void waitFor(size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return frames >= count; });
    }
};

void BM_Encode(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    H264Encoder encoder(width, height, kFps, kBitrate);
    encoder.setThreads(static_cast<int>(state.range(2)));
    if (auto started = encoder.start(); !started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    Waiter waiter;
    encoder.setOnEncoded([&](EncodedFrame frame) { waiter.add(frame); });
    FramePool pool(width, height, 4);

    uint64_t index = 0;
    double cpu = 0;
    for (auto _ : state) {
        // Drawing stays out of both measurements: the timer is paused here, and the CPU reading
        // starts only after ResumeTiming.
        state.PauseTiming();
        auto buffer = pool.acquire();
        TestPattern::draw(index, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV,
                          width, height);
        auto frame = makeFrame(std::move(buffer), static_cast<int64_t>(index), kFps);
        // From here index equals the number of frames submitted, which is what waitFor needs: the
        // first frame has index 0 and the loop then waits for a total of 1.
        ++index;
        state.ResumeTiming();
        double before = processCpuSeconds();
        encoder.encode(std::move(frame));
        waiter.waitFor(index);
        cpu += processCpuSeconds() - before;
    }
    encoder.stop();
    double frames = static_cast<double>(index);
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / frames;
    state.counters["cpu_ms_per_stream_s"] = cpu * 1000 / frames * kFps;
    // Example: 3,000,000 bytes over 100 frames is 24,000 kbit, 240 per frame, so 7,200 kbit/s at
    // 30 fps. The bytes are read without the mutex because the last waitFor already saw the last
    // frame.
    state.counters["kbit_per_s"] = static_cast<double>(waiter.bytes) * 8 / 1000 / frames * kFps;
}

// Takes the values by copy, so sorting leaves the caller's order alone, and rounds to the nearest
// rank without interpolating. With 10 values, p 0.99 gives 0.99 * 9 + 0.5 = 9.41, index 9, the
// largest. p must lie between 0 and 1 to stay in range.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void BM_Tier60(benchmark::State& state) {
    constexpr int32_t kWidth = 1920, kHeight = 1080;
    X264Params::Settings settings{kWidth, kHeight, 60, 12000000, static_cast<int>(state.range(0))};
    auto configured = X264Params::configure(settings);
    if (!configured) {
        state.SkipWithError(configured.error().c_str());
        return;
    }
    x264_param_t param = *configured;
    // Has to be set before the encoder is opened. Nonzero makes the threads share the slices of
    // one frame; zero makes them work on different frames, which delays output.
    param.b_sliced_threads = static_cast<int>(state.range(1));
    x264_t* x264 = x264_encoder_open(&param);
    if (!x264) {
        state.SkipWithError("x264_encoder_open failed");
        return;
    }
    // One buffer is enough even when x264 holds frames back, because x264_encoder_encode copies
    // the picture into its own storage before returning.
    FramePool pool(kWidth, kHeight, 1);
    auto buffer = pool.acquire();
    std::vector<double> millis;
    int64_t index = 0, held = 0, maxHeld = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TestPattern::draw(static_cast<uint64_t>(index), buffer->y(), buffer->strideY, buffer->uv(),
                          buffer->strideUV, kWidth, kHeight);
        x264_picture_t in, out;
        // Only fills in defaults and allocates no planes. The planes set below point into the
        // pool's buffer, so the picture needs no x264_picture_clean.
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = buffer->y();
        in.img.i_stride[0] = buffer->strideY;
        in.img.plane[1] = buffer->uv();
        in.img.i_stride[1] = buffer->strideUV;
        in.i_pts = index++;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        double cpuBefore = processCpuSeconds();
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(x264, &nals, &count, &in, &out);
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        cpu += processCpuSeconds() - cpuBefore;
        // A call that yields no bytes means one more frame is held inside x264. The count never
        // falls, as later calls give one frame out for one in: with two frame threads the first
        // call adds 1 and the rest add nothing.
        held += size > 0 ? 0 : 1;
        maxHeld = std::max(maxHeld, held);
    }
    x264_encoder_close(x264);
    double total = 0;
    for (double ms : millis) total += ms;
    // Divides by the time spent inside the encode calls, not by elapsed time, so drawing does not
    // lower it: 50 calls taking 500 ms in total give 100 fps.
    state.counters["fps"] = total > 0 ? static_cast<double>(millis.size()) * 1000 / total : 0;
    state.counters["ms_p50"] = percentile(millis, 0.5);
    state.counters["ms_p99"] = percentile(millis, 0.99);
    state.counters["frames_held"] = static_cast<double>(maxHeld);
    // All x264 threads; on a loaded machine the steadier figure.
    state.counters["cpu_ms"] = millis.empty() ? 0 : cpu * 1000 / static_cast<double>(millis.size());
}

void BM_DrawTestPattern(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    FramePool pool(width, height, 1);
    auto buffer = pool.acquire();
    uint64_t index = 0;
    for (auto _ : state) {
        TestPattern::draw(index++, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV,
                          width, height);
        benchmark::DoNotOptimize(buffer->bytes.data());
    }
}

void BM_LiveTestPattern(benchmark::State& state) {
    const auto width = state.range(0);
    const auto height = state.range(1);
    constexpr auto kDuration = std::chrono::seconds(3);
    for (auto _ : state) {
        H264Encoder encoder(width, height, kFps, kBitrate);
        if (auto started = encoder.start(); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        Waiter waiter;
        encoder.setOnEncoded([&](EncodedFrame frame) { waiter.add(frame); });
        // The callbacks hold references to the encoder, the waiter and this counter, so the source
        // must be cancelled and the encoder stopped before the iteration ends.
        std::atomic<size_t> produced{0};
        auto source = std::make_shared<TestPatternSource>(width, height, kFps);
        source->setOnSample([&](VideoFramePtr frame) {
            ++produced;
            encoder.encode(std::move(frame));
        });
        double before = processCpuSeconds();
        source->start();
        // The extra delay covers the wait before the first frame, leaving the full duration for
        // streaming.
        std::this_thread::sleep_for(kDuration + TestPatternSource::kFirstFrameDelay);
        source->timer()->cancel();
        double cpu = processCpuSeconds() - before;
        // Gives frames already submitted time to come out before the encoder stops. The CPU
        // reading is taken earlier, so this tail is not charged.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        encoder.stop();
        std::lock_guard lock(waiter.mutex);
        // The 3 is kDuration in seconds and must change with it.
        state.counters["cpu_ms_per_stream_s"] = cpu * 1000 / 3;
        state.counters["frames_produced"] = static_cast<double>(produced.load());
        state.counters["frames_encoded"] = static_cast<double>(waiter.frames);
        state.counters["keyframes"] = static_cast<double>(waiter.keyframes);
    }
}

}  // namespace

BENCHMARK(BM_Encode)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 2})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
// Only the last pair uses frame threads; the others split each frame into slices.
BENCHMARK(BM_Tier60)
    ->ArgNames({"threads", "sliced"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);
BENCHMARK(BM_DrawTestPattern)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);
// The body has a fixed length and overwrites its counters on each pass, so one iteration is
// enough.
BENCHMARK(BM_LiveTestPattern)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
