/*
 * Lets a capture test paint a known colour on an X screen and recognise it in the frames that come
 * out. RootPainter draws RGB, expectedYuv() computes what that colour becomes, sampleYuv() reads a
 * pixel of a frame and near() compares the two. FrameSink takes frames and stop reports from the
 * source's callbacks and wakes the waiting test; one mutex guards its state.
 */
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "media/VideoFrame.h"
#include "platform/x11/X11Errors.h"

// Paints the root window of a test X server with plain Xlib calls, which
// land in the framebuffer exactly as given.
class RootPainter {
public:
    explicit RootPainter(const std::string& display) {
        x11::initThreads();
        display_ = XOpenDisplay(display.c_str());
    }
    ~RootPainter() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    ::Display* x() const { return display_; }

    void fill(int x, int y, int width, int height, unsigned long rgb) {
        Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, root, gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(display_, gc);
        // Returns after the server has handled the drawing, so a capture made from now on can see
        // it.
        XSync(display_, False);
    }

private:
    ::Display* display_ = nullptr;
};

struct Yuv {
    int y, u, v;
};

// BT.601 video range, as NV12 ("420v") carries it.
inline Yuv expectedYuv(unsigned long rgb) {
    double r = double((rgb >> 16) & 0xff), g = double((rgb >> 8) & 0xff), b = double(rgb & 0xff);
    // Pure red, 0xff0000, gives Y 16 + 65.481 = 81, U 128 - 37.797 = 90 and V 128 + 112 = 240.
    return {int(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
            int(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
            int(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

inline Yuv sampleYuv(const VideoFrame& f, int x, int y) {
    // Each interleaved U, V pair serves a 2x2 block of pixels. For x = 5, y = 3 that is chroma row
    // 1, bytes 4 and 5.
    const uint8_t* uv = f.uv + size_t(y / 2) * f.strideUV + size_t(x / 2) * 2;
    return {f.y[size_t(y) * f.strideY + x], uv[0], uv[1]};
}

inline bool near(const Yuv& a, const Yuv& b, int tolerance = 3) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance &&
           std::abs(a.v - b.v) <= tolerance;
}

inline std::string text(const Yuv& c) {
    return "Y" + std::to_string(c.y) + " U" + std::to_string(c.u) + " V" + std::to_string(c.v);
}

// Keeps the newest frame (older ones go back to the source's pool) and lets a
// test wait for a frame that satisfies a condition.
class FrameSink {
public:
    void push(VideoFramePtr frame) {
        {
            std::lock_guard lock(mutex_);
            last_ = std::move(frame);
            ++count_;
        }
        arrived_.notify_all();
    }
    void stopped(const std::string& error) {
        {
            std::lock_guard lock(mutex_);
            ++stops_;
            stopError_ = error;
        }
        arrived_.notify_all();
    }

    // A frame that is already held counts at once; null means the time ran out. Just the newest
    // frame is looked at on each wake-up, so one replaced quickly can be missed. The condition
    // runs with the mutex held and must not call back into the sink, which would deadlock.
    VideoFramePtr waitFor(const std::function<bool(const VideoFrame&)>& accept,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        VideoFramePtr found;
        arrived_.wait_for(lock, timeout, [&] {
            if (last_ && accept(*last_)) found = last_;
            return found != nullptr;
        });
        return found;
    }
    // Waits for a frame after the `since`-th, then until none has come for
    // `quiet` (at most `timeout` in all); the newest frame then.
    VideoFramePtr settle(int since, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        auto end = std::chrono::steady_clock::now() + timeout;
        if (!arrived_.wait_until(lock, end, [&] { return count_ > since; })) return nullptr;
        while (std::chrono::steady_clock::now() < end) {
            int before = count_;
            // Each new frame starts the quiet period again; a source that keeps sending until the
            // end gives null.
            if (!arrived_.wait_for(lock, quiet, [&] { return count_ != before; })) return last_;
        }
        return nullptr;
    }
    bool waitForStop(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return stops_ > 0; });
    }
    // Forgets the frame so that waitFor() cannot match an old one. The count goes on, which keeps
    // a `since` taken earlier valid for settle().
    void clear() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    std::string stopError() const {
        std::lock_guard lock(mutex_);
        return stopError_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    VideoFramePtr last_;
    int count_ = 0;
    int stops_ = 0;
    std::string stopError_;
};
