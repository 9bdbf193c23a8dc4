// Grab and conversion cost per frame: XShm and XGetImage reads of a 1080p
// monitor, the NV12 conversion at the same size and both scaling orders, a
// changed rectangle read and converted alone, and the whole stream at an
// unbounded rate, on a still screen, and with a typing-sized or full-screen
// change every frame. Uses $DISPLAY when set, else starts its own Xvfb.
// Run: bench_capture [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/FramePool.h"
#include "platform/x11/ChangedArea.h"
#include "platform/x11/Nv12Converter.h"
#include "platform/x11/X11DisplaySource.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Grabber.h"
#include "support/XServer.h"

namespace {

XServer gServer;
std::string gDisplayName;

// A picture with some structure, so nothing is trivially uniform.
void paint(::Display* display) {
    Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (int i = 0; i < 64; ++i) {
        XSetForeground(display, gc, 0x010101ul * (unsigned long)(i * 4) ^ (0x1f3a57ul * i));
        XFillRectangle(display, root, gc, (i * 97) % 1800, (i * 53) % 1000, 240, 160);
    }
    XFreeGC(display, gc);
    XSync(display, False);
}

class Connection {
public:
    Connection() : display_(XOpenDisplay(gDisplayName.c_str())) {
        if (display_) watch_ = std::make_unique<x11::ErrorWatch>(display_);
    }
    ~Connection() {
        watch_.reset();
        if (display_) XCloseDisplay(display_);
    }
    ::Display* display_;
    std::unique_ptr<x11::ErrorWatch> watch_;
};

void grab(benchmark::State& state, bool shm) {
    Connection c;
    if (!c.display_) return state.SkipWithError("no X display");
    x11::X11Grabber grabber(c.display_, *c.watch_);
    std::string error;
    if (!grabber.setup(1920, 1080, shm, error)) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        if (!grabber.grab(0, 0, error)) return state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(grabber.pixels());
    }
    state.SetLabel(grabber.usesShm() ? "XShmGetImage" : "XGetImage");
}
void BM_Grab1080pShm(benchmark::State& state) {
    grab(state, true);
}
void BM_Grab1080pGetImage(benchmark::State& state) {
    grab(state, false);
}

// Converts a grabbed picture of the source size (args 0, 1) to the output
// size (args 2, 3) along the given path (arg 4).
void BM_Convert(benchmark::State& state) {
    int32_t sw = int32_t(state.range(0)), sh = int32_t(state.range(1));
    int32_t dw = int32_t(state.range(2)), dh = int32_t(state.range(3));
    auto path = static_cast<x11::Nv12Converter::Path>(state.range(4));
    std::vector<uint8_t> argb(size_t(sw) * sh * 4);
    for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint8_t(i * 2654435761u >> 13);
    FramePool pool(dw, dh, 1);
    auto out = pool.acquire();
    x11::Nv12Converter converter(path);
    for (auto _ : state) {
        converter.convert(argb.data(), sw * 4, sw, sh, *out);
        benchmark::DoNotOptimize(out->bytes.data());
    }
    const char* names[] = {"automatic", "scaleThenConvert", "convertThenScale"};
    state.SetLabel(names[state.range(4)]);
}

void BM_GrabAndConvert1080p(benchmark::State& state) {
    Connection c;
    if (!c.display_) return state.SkipWithError("no X display");
    x11::X11Grabber grabber(c.display_, *c.watch_);
    std::string error;
    if (!grabber.setup(1920, 1080, true, error)) return state.SkipWithError(error.c_str());
    FramePool pool(1920, 1080, 1);
    auto out = pool.acquire();
    x11::Nv12Converter converter;
    for (auto _ : state) {
        if (!grabber.grab(0, 0, error)) return state.SkipWithError(error.c_str());
        converter.convert(grabber.pixels(), grabber.stride(), 1920, 1080, *out);
        benchmark::DoNotOptimize(out->bytes.data());
    }
}

// The real stream, every frame grabbed (no damage skipping), unbounded rate:
// reports the frames per second the capture thread sustains at 1080p.
void BM_Stream1080pUnbounded(benchmark::State& state) {
    X11DisplaySource::Options options;
    options.displayName = gDisplayName;
    options.useDamage = false;
    X11DisplaySource source(options);
    std::vector<DisplaySource::Display> displays;
    std::string error;
    if (!source.listDisplays(displays, error) || displays.empty())
        return state.SkipWithError("no display");
    std::atomic<int64_t> frames{0};
    for (auto _ : state) {
        frames = 0;
        if (!source.startStream(
                displays[0], {1920, 1080, 1000}, [&](VideoFramePtr) { ++frames; },
                [](const std::string&) {}, error))
            return state.SkipWithError(error.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        source.stopStream();
        state.counters["fps"] = double(frames.load()) / 2.0;
    }
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The stream as a session runs it, 1080p at 30 fps for 3 s on a still
// screen: frames delivered and this process's CPU (percent of one core). Arg:
// damage tracking on/off; either way only the first frame is sent, but
// without damage every tick reads and compares the whole monitor.
void BM_Stream1080pAt30(benchmark::State& state) {
    X11DisplaySource::Options options;
    options.displayName = gDisplayName;
    options.useDamage = state.range(0) != 0;
    X11DisplaySource source(options);
    std::vector<DisplaySource::Display> displays;
    std::string error;
    if (!source.listDisplays(displays, error) || displays.empty())
        return state.SkipWithError("no display");
    std::atomic<int64_t> frames{0};
    for (auto _ : state) {
        frames = 0;
        double cpu = processCpuSeconds();
        if (!source.startStream(
                displays[0], {1920, 1080, 30}, [&](VideoFramePtr) { ++frames; },
                [](const std::string&) {}, error))
            return state.SkipWithError(error.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        source.stopStream();
        state.counters["fps"] = double(frames.load()) / 3.0;
        state.counters["cpu%"] = (processCpuSeconds() - cpu) / 3.0 * 100.0;
    }
}

// One changed rectangle of a 1080p monitor (args: width, height, shared
// memory on/off) read and converted alone, as the stream does for a damage
// report: XShmGetImage into the spare segment plus a row copy, or XGetImage.
void BM_ChangedRect1080p(benchmark::State& state) {
    Connection c;
    if (!c.display_) return state.SkipWithError("no X display");
    x11::X11Grabber grabber(c.display_, *c.watch_);
    std::string error;
    if (!grabber.setup(1920, 1080, state.range(2) != 0, error) || !grabber.grab(0, 0, error))
        return state.SkipWithError(error.c_str());
    FramePool pool(1920, 1080, 1);
    auto out = pool.acquire();
    x11::ChangePlan plan = x11::planChanges(
        {{600, 500, int32_t(state.range(0)), int32_t(state.range(1))}}, 1920, 1080);
    for (auto _ : state) {
        if (plan.full) {
            if (!grabber.grab(0, 0, error)) return state.SkipWithError(error.c_str());
            x11::Nv12Converter().convert(grabber.pixels(), grabber.stride(), 1920, 1080, *out);
        } else {
            if (!grabber.grabRects(0, 0, plan.rects, error))
                return state.SkipWithError(error.c_str());
            x11::Nv12Converter::convertRects(grabber.pixels(), grabber.stride(), plan.rects, *out);
        }
        benchmark::DoNotOptimize(out->bytes.data());
    }
    state.SetLabel(std::string(plan.full ? "whole read" : "partial read") +
                   (grabber.usesShm() ? ", XShmGetImage" : ", XGetImage"));
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The stream at 1080p30 for 4 s while a rectangle (args: width, height) of
// the screen changes colour about 60 times a second: frames delivered and
// the capture's CPU per frame (this process's CPU less the painting thread's).
void BM_StreamChange1080pAt30(benchmark::State& state) {
    X11DisplaySource::Options options;
    options.displayName = gDisplayName;
    X11DisplaySource source(options);
    std::vector<DisplaySource::Display> displays;
    std::string error;
    if (!source.listDisplays(displays, error) || displays.empty())
        return state.SkipWithError("no display");
    Connection painter;
    if (!painter.display_) return state.SkipWithError("no X display");
    auto w = unsigned(state.range(0)), h = unsigned(state.range(1));
    std::atomic<int64_t> frames{0};
    for (auto _ : state) {
        frames = 0;
        std::atomic<bool> painting{true};
        std::atomic<double> painterCpu{0};
        double cpu = processCpuSeconds();
        if (!source.startStream(
                displays[0], {1920, 1080, 30}, [&](VideoFramePtr) { ++frames; },
                [](const std::string&) {}, error))
            return state.SkipWithError(error.c_str());
        std::thread paintThread([&] {
            double start = threadCpuSeconds();
            ::Display* d = painter.display_;
            Window root = DefaultRootWindow(d);
            GC gc = XCreateGC(d, root, 0, nullptr);
            for (unsigned long i = 0; painting; ++i) {
                XSetForeground(d, gc, i % 2 ? 0xe0e0e0ul : 0x203040ul);
                XFillRectangle(d, root, gc, 300, 200, w, h);
                XSync(d, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
            XFreeGC(d, gc);
            painterCpu = threadCpuSeconds() - start;
        });
        std::this_thread::sleep_for(std::chrono::seconds(4));
        painting = false;
        paintThread.join();
        auto stats = source.stats();
        source.stopStream();
        double used = processCpuSeconds() - cpu - painterCpu.load();
        state.counters["fps"] = double(frames.load()) / 4.0;
        state.counters["cpu_ms/frame"] = used * 1000.0 / double(std::max<int64_t>(frames, 1));
        state.counters["cpu%"] = used / 4.0 * 100.0;
        state.counters["partial"] = double(stats.partial);
    }
}

}  // namespace

BENCHMARK(BM_Stream1080pAt30)
    ->ArgName("damage")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Grab1080pShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grab1080pGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"sw", "sh", "dw", "dh", "path"})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({3840, 2160, 1920, 1080, 1})
    ->Args({3840, 2160, 1920, 1080, 2})
    ->Args({1920, 1080, 1280, 720, 1})
    ->Args({1920, 1080, 1280, 720, 2})
    ->Args({1280, 720, 1920, 1080, 1})
    ->Args({1280, 720, 1920, 1080, 2})
    ->Args({2560, 1440, 1920, 1080, 1})
    ->Args({2560, 1440, 1920, 1080, 2});
BENCHMARK(BM_GrabAndConvert1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangedRect1080p)
    ->Unit(benchmark::kMicrosecond)
    ->ArgNames({"w", "h", "shm"})
    ->Args({200, 30, 1})
    ->Args({200, 30, 0})
    ->Args({640, 400, 1})
    ->Args({640, 400, 0})
    ->Args({1920, 1080, 1});
BENCHMARK(BM_StreamChange1080pAt30)
    ->ArgNames({"w", "h"})
    ->Args({200, 30})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Stream1080pUnbounded)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    x11::initThreads();
    const char* env = std::getenv("DISPLAY");
    if (env && *env) {
        gDisplayName = env;
    } else {
        std::string error;
        if (!gServer.startXvfb("1920x1080x24", &error)) {
            std::fprintf(stderr, "bench_capture: %s\n", error.c_str());
            return 1;
        }
        gDisplayName = gServer.display();
    }
    if (::Display* display = XOpenDisplay(gDisplayName.c_str())) {
        paint(display);
        XCloseDisplay(display);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
