// Grab and conversion cost per frame: XShm and XGetImage reads of a 1080p
// monitor, the NV12 conversion at the same size and both scaling orders, a
// changed rectangle read and converted alone, and the whole stream at an
// unbounded rate, on a still screen, and with a typing-sized or full-screen
// change every frame. Uses $DISPLAY when set, else starts its own Xvfb.
// Run: bench_capture [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/FramePool.h"
#include "platform/common/Nv12Converter.h"
#include "platform/x11/ChangedArea.h"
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
    if (auto ready = grabber.setup(1920, 1080, shm); !ready)
        return state.SkipWithError(ready.error().c_str());
    for (auto _ : state) {
        if (auto grabbed = grabber.grab(0, 0); !grabbed)
            return state.SkipWithError(grabbed.error().c_str());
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
    auto path = static_cast<common::Nv12Converter::Path>(state.range(4));
    std::vector<uint8_t> argb(size_t(sw) * sh * 4);
    for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint8_t(i * 2654435761u >> 13);
    FramePool pool(dw, dh, 1);
    auto out = pool.acquire();
    common::Nv12Converter converter(path);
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
    if (auto ready = grabber.setup(1920, 1080, true); !ready)
        return state.SkipWithError(ready.error().c_str());
    FramePool pool(1920, 1080, 1);
    auto out = pool.acquire();
    common::Nv12Converter converter;
    for (auto _ : state) {
        if (auto grabbed = grabber.grab(0, 0); !grabbed)
            return state.SkipWithError(grabbed.error().c_str());
        converter.convert(grabber.pixels(), grabber.stride(), 1920, 1080, *out);
        benchmark::DoNotOptimize(out->bytes.data());
    }
}

// The real stream without damage tracking at an unbounded rate on the still
// screen: every tick reads the whole monitor and compares it (nothing is sent),
// so this reports the whole reads per second the capture thread sustains at 1080p.
void BM_Stream1080pUnbounded(benchmark::State& state) {
    X11DisplaySource::Options options;
    options.displayName = gDisplayName;
    options.useDamage = false;
    X11DisplaySource source(options);
    auto displays = source.listDisplays();
    if (!displays || displays->empty()) return state.SkipWithError("no display");
    for (auto _ : state) {
        auto streaming = source.startStream(
            displays->front(), {1920, 1080, 1000}, [](VideoFramePtr) {}, [](const std::string&) {});
        if (!streaming) return state.SkipWithError(streaming.error().c_str());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto stats = source.stats();
        source.stopStream();
        state.counters["reads/s"] = double(stats.grabbed + stats.unchanged) / 2.0;
    }
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One changed rectangle of a 1080p monitor (args: width, height, shared
// memory on/off) read and converted alone, as the stream does for a damage
// report: XShmGetImage into the spare segment plus a row copy, or XGetImage.
void BM_ChangedRect1080p(benchmark::State& state) {
    Connection c;
    if (!c.display_) return state.SkipWithError("no X display");
    x11::X11Grabber grabber(c.display_, *c.watch_);
    auto ready = grabber.setup(1920, 1080, state.range(2) != 0);
    if (ready) ready = grabber.grab(0, 0);
    if (!ready) return state.SkipWithError(ready.error().c_str());
    FramePool pool(1920, 1080, 1);
    auto out = pool.acquire();
    auto w = int32_t(state.range(0)), h = int32_t(state.range(1));
    x11::ChangePlan plan = x11::planChanges({{(1920 - w) / 2, (1080 - h) / 2, w, h}}, 1920, 1080);
    for (auto _ : state) {
        if (plan.full) {
            if (auto grabbed = grabber.grab(0, 0); !grabbed)
                return state.SkipWithError(grabbed.error().c_str());
            common::Nv12Converter().convert(grabber.pixels(), grabber.stride(), 1920, 1080, *out);
        } else {
            if (auto grabbed = grabber.grabRects(0, 0, plan.rects); !grabbed)
                return state.SkipWithError(grabbed.error().c_str());
            common::Nv12Converter::convertRects(grabber.pixels(), grabber.stride(), plan.rects,
                                                *out);
        }
        benchmark::DoNotOptimize(out->bytes.data());
    }
    state.SetLabel(std::string(plan.full ? "whole read" : "partial read") +
                   (grabber.usesShm() ? ", XShmGetImage" : ", XGetImage"));
}

double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of the X server this bench started (0 for $DISPLAY's): it
// copies the pixels of every read, so it belongs to a grab's cost.
double xServerCpuSeconds() {
    if (gServer.pid() <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(gServer.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    in >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The stream as a session runs it, 1080p at 30 fps: after a 1 s warm-up,
// 5 s with a rectangle of the screen (args: width, height; 0 x 0 for a still
// screen) changing colour about 60 times a second. Reports frames delivered,
// and the CPU of the capture (this process less the painting thread) and of
// the X server, per second and per frame; the X server's share includes the
// painting itself. Arg damage: tracking on/off.
void BM_Stream1080pAt30(benchmark::State& state) {
    X11DisplaySource::Options options;
    options.displayName = gDisplayName;
    options.useDamage = state.range(2) != 0;
    X11DisplaySource source(options);
    auto displays = source.listDisplays();
    if (!displays || displays->empty()) return state.SkipWithError("no display");
    Connection painter;
    if (!painter.display_) return state.SkipWithError("no X display");
    auto w = unsigned(state.range(0)), h = unsigned(state.range(1));
    std::atomic<int64_t> frames{0};
    for (auto _ : state) {
        std::atomic<bool> painting{true};
        auto streaming = source.startStream(
            displays->front(), {1920, 1080, 30}, [&](VideoFramePtr) { ++frames; },
            [](const std::string&) {});
        if (!streaming) return state.SkipWithError(streaming.error().c_str());
        std::thread paintThread([&] {
            ::Display* d = painter.display_;
            Window root = DefaultRootWindow(d);
            GC gc = XCreateGC(d, root, 0, nullptr);
            for (unsigned long i = 0; painting; ++i) {
                if (w > 0 && h > 0) {
                    // A new colour each time: a read that compares must see a change.
                    XSetForeground(d, gc, 0x010203ul * ((i * 37) % 80));
                    XFillRectangle(d, root, gc, 300, 200, w, h);
                    XSync(d, False);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
            XFreeGC(d, gc);
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double cpu = processCpuSeconds() - threadCpuSeconds(paintThread);
        double xCpu = xServerCpuSeconds();
        int64_t framesBefore = frames;
        constexpr double kSeconds = 5;
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        double used = processCpuSeconds() - threadCpuSeconds(paintThread) - cpu;
        double xUsed = xServerCpuSeconds() - xCpu;
        double sent = double(frames - framesBefore);
        auto stats = source.stats();
        painting = false;
        paintThread.join();
        source.stopStream();
        state.counters["fps"] = sent / kSeconds;
        state.counters["cpu_ms/s"] = used * 1000.0 / kSeconds;
        state.counters["xserver_ms/s"] = xUsed * 1000.0 / kSeconds;
        state.counters["cpu_ms/frame"] = sent > 0 ? used * 1000.0 / sent : 0;
        state.counters["xserver_ms/frame"] = sent > 0 ? xUsed * 1000.0 / sent : 0;
        state.counters["partial"] = double(stats.partial);
    }
}

}  // namespace

BENCHMARK(BM_Stream1080pAt30)
    ->ArgNames({"w", "h", "damage"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Args({200, 30, 1})
    ->Args({1920, 1080, 1})
    ->Args({200, 30, 0})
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
