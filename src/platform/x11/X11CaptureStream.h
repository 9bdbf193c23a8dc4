#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Expected.h"
#include "media/DisplaySource.h"
#include "media/FramePool.h"
#include "platform/common/Nv12Converter.h"
#include "platform/x11/BufferFreshness.h"
#include "platform/x11/CaptureStats.h"
#include "platform/x11/ChangedArea.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Grabber.h"

namespace x11 {

// One running capture of one monitor: its own X connection and thread, which
// looks at the monitor at most `fps` times a second and hands on a pooled
// NV12 frame only when its picture changed, plus one right after the start:
// a still screen costs no grabs, conversions or frames. With damage tracking a
// still screen costs no wake-ups either: the thread sleeps on the connection
// and grabs as soon as damage is reported, once a frame time has passed since
// the last grab, so frames follow the pace the screen is drawn at. Damage events tell
// what changed; only those rectangles are read and converted where that pays.
// Without damage tracking (or once a second with it, for changes that escape
// damage events) the whole monitor is read and compared instead. A frame's
// time stamp is the time of its grab, so after an idle gap the next frame
// carries its true time. An X error, a lost connection or a vanished monitor
// ends the thread with one call of `onStopped`.
class X11CaptureStream {
public:
    struct Options {
        bool useShm = true;
        bool useDamage = true;
    };

    // Any 32-bit rate, as the capturer takes: the thread paces itself by a
    // frame time of at least 1 µs.
    static constexpr int64_t kMaxFps = INT32_MAX;

    // Opens the connection and prepares the grab.
    static Expected<std::unique_ptr<X11CaptureStream>> open(
        const std::string& displayName, const DisplaySource::Display& monitor,
        const DisplaySource::StreamConfig& config, const Options& options);
    ~X11CaptureStream();  // stops the thread and closes the connection

    X11CaptureStream(const X11CaptureStream&) = delete;
    X11CaptureStream& operator=(const X11CaptureStream&) = delete;

    void run(DisplaySource::FrameCallback onFrame, DisplaySource::StoppedCallback onStopped);
    // Returns once the thread has ended and the callbacks are released.
    void stop();
    void setFps(int64_t fps) { fps_ = fps; }
    // True once the thread has ended on its own (after onStopped).
    bool ended() const { return ended_.load(); }
    CaptureStats stats() const;

private:
    X11CaptureStream() = default;
    Expected<void> prepare(const DisplaySource::Display& monitor,
                           const DisplaySource::StreamConfig& config, const Options& options);
    void loop();
    // How a tick reads the monitor.
    enum class Read {
        whole,    // known to have changed (start, moved or resized)
        damaged,  // the damaged rectangles, if any lie on the monitor
        refresh,  // damaged, if any were reported meanwhile, else compare
        compare,  // everything, handed on only if it differs
    };
    enum class Outcome { sent, unchanged, noBuffer };

    // Events, errors and monitor changes of the connection, under the Xlib
    // lock; true when the monitor moved or changed size. Fails when the
    // stream must end.
    Expected<bool> followServer(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point& nextMonitorCheck);
    // Reads queued X events; true when damage was reported.
    bool pumpEvents(bool& monitorsChanged);
    // Follows the monitor through RandR changes; fails once it is gone.
    Expected<void> followMonitor();
    // The damage reported since the last call, clipped to the monitor and
    // planned into reads; empties the server's damage record.
    ChangePlan takeDamage();
    // Grabs under the Xlib lock, converts outside it and hands the frame on;
    // `read` ends as the kind of read done. Fails when the grab does.
    Expected<Outcome> captureFrame(Read& read, int64_t ptsMicros);
    bool waitForTick(std::chrono::steady_clock::time_point until);
    // Sleeps until the X connection has something to read, `until` passes or
    // the stream stops; false once it is stopping.
    bool waitForActivity(std::chrono::steady_clock::time_point until);
    void closeConnection();

    std::unique_ptr<Connection> connection_;
    ::Display* display_ = nullptr;  // connection_'s, while it is open
    ErrorWatch* watch_ = nullptr;
    std::unique_ptr<X11Grabber> grabber_;
    std::unique_ptr<FramePool> pool_;
    common::Nv12Converter converter_;
    DisplaySource::Display monitor_;
    bool useShm_ = true;
    unsigned long damage_ = 0;  // XDamage handle, 0 without damage tracking
    unsigned long region_ = 0;  // XFixes region the damage is fetched into
    int damageEventBase_ = 0;
    int randrEventBase_ = -1;
    bool pumpedDamage_ = false;  // damage events read since the loop last looked

    std::atomic<int64_t> fps_{30};
    DisplaySource::FrameCallback onFrame_;
    DisplaySource::StoppedCallback onStopped_;
    BufferFreshness freshness_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int stopFd_ = -1;  // eventfd: wakes waitForActivity on stop
    std::thread thread_;

    std::atomic<bool> ended_{false};
    std::atomic<bool> shm_{false};
    std::atomic<uint64_t> looks_{0};
    std::atomic<uint64_t> grabbed_{0};
    std::atomic<uint64_t> partial_{0};
    std::atomic<uint64_t> unchanged_{0};
    std::atomic<uint64_t> skipped_{0};
};

}  // namespace x11
