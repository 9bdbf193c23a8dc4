#include "platform/x11/X11CaptureStream.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "media/MediaTime.h"
#include "media/StreamLimits.h"
#include "platform/x11/X11Monitors.h"

namespace x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Frames a slow consumer may hold.
constexpr size_t kPoolDepth = 5;
// With damage tracking, the whole monitor is still read and compared this
// often, in case a change escaped the damage events (some compositing setups).
constexpr int64_t kRefreshMicros = 1000000;
// RandR changes are also polled this often: not every server reports
// monitor changes as events.
constexpr auto kMonitorCheck = std::chrono::seconds(1);

}  // namespace

Expected<std::unique_ptr<X11CaptureStream>> X11CaptureStream::open(
    const std::string& displayName, const DisplaySource::Display& monitor,
    const DisplaySource::StreamConfig& config, const Options& options) {
    if (auto fits = checkStreamConfig(config, kMaxFps); !fits) return Failure{fits.error()};
    std::unique_ptr<X11CaptureStream> stream(new X11CaptureStream());
    stream->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stream->stopFd_ < 0) return Failure{"eventfd failed"};
    auto connection = Connection::open(displayName);
    if (!connection) return Failure{connection.error()};
    stream->connection_ = *std::move(connection);
    stream->display_ = stream->connection_->display();
    stream->watch_ = &stream->connection_->watch();
    auto xlib = lockXlib();
    auto prepared = stream->prepare(monitor, config, options);
    // Unlocked before a failed stream goes: closing its connection takes the lock.
    xlib.unlock();
    if (!prepared) return Failure{prepared.error()};
    return stream;
}

Expected<void> X11CaptureStream::prepare(const DisplaySource::Display& monitor,
                                         const DisplaySource::StreamConfig& config,
                                         const Options& options) {
    monitor_ = monitor;
    useShm_ = options.useShm;
    fps_ = config.fps;
    if (monitor.width < 1 || monitor.height < 1)
        return Failure{"display " + monitor.name + " has no size"};
    grabber_ = std::make_unique<X11Grabber>(display_, *watch_);
    if (auto ready = grabber_->setup(monitor.width, monitor.height, useShm_); !ready) return ready;
    shm_ = grabber_->usesShm();
    pool_ = std::make_unique<FramePool>(int32_t(config.width), int32_t(config.height), kPoolDepth);

    Window root = DefaultRootWindow(display_);
    int randrErrorBase = 0;
    if (XRRQueryExtension(display_, &randrEventBase_, &randrErrorBase))
        XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
    else
        randrEventBase_ = -1;
    int damageErrorBase = 0, major = 0, minor = 0, fixesEventBase = 0, fixesErrorBase = 0;
    // NonEmpty: one event when damage starts to gather; each tick then takes
    // the gathered rectangles at once, however many drawing requests made them.
    if (options.useDamage && XDamageQueryExtension(display_, &damageEventBase_, &damageErrorBase) &&
        XDamageQueryVersion(display_, &major, &minor) &&
        XFixesQueryExtension(display_, &fixesEventBase, &fixesErrorBase) &&
        XFixesQueryVersion(display_, &major, &minor) && major >= 2) {
        damage_ = XDamageCreate(display_, root, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(display_, nullptr, 0);
    }
    XSync(display_, False);
    if (auto failed = watch_->take()) return Failure{*failed};
    return {};
}

X11CaptureStream::~X11CaptureStream() {
    stop();
    closeConnection();  // a stream that never ran still has its connection
    if (stopFd_ >= 0) close(stopFd_);
}

void X11CaptureStream::closeConnection() {
    if (!connection_) return;
    {
        auto lock = lockXlib();
        grabber_.reset();
        if (damage_ && !watch_->connectionLost()) {
            XDamageDestroy(display_, damage_);
            XFixesDestroyRegion(display_, region_);
        }
    }
    display_ = nullptr;
    watch_ = nullptr;
    connection_.reset();
}

void X11CaptureStream::run(DisplaySource::FrameCallback onFrame,
                           DisplaySource::StoppedCallback onStopped) {
    onFrame_ = std::move(onFrame);
    onStopped_ = std::move(onStopped);
    thread_ = std::thread([this] {
        loop();
        // Closed here, not by whoever stops the stream: after an I/O error
        // Xlib leaves the connection locked by the thread that met it.
        closeConnection();
        ended_ = true;
    });
}

void X11CaptureStream::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (stopFd_ >= 0) {
        // A counter already set wakes the thread all the same: the result is moot.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    onFrame_ = nullptr;
    onStopped_ = nullptr;
}

CaptureStats X11CaptureStream::stats() const {
    CaptureStats s;
    s.looks = looks_;
    s.grabbed = grabbed_;
    s.partial = partial_;
    s.unchanged = unchanged_;
    s.skipped = skipped_;
    s.shm = shm_;
    return s;
}

bool X11CaptureStream::waitForTick(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, until, [this] { return stopping_; });
}

bool X11CaptureStream::waitForActivity(Clock::time_point until) {
    {
        // Events Xlib has already read from the socket would not wake poll().
        auto lock = lockXlib();
        if (XEventsQueued(display_, QueuedAfterFlush) > 0) return true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (left > 0) poll(fds, 2, int(std::min<int64_t>(left, INT32_MAX)));
    std::lock_guard lock(mutex_);
    return !stopping_;
}

void X11CaptureStream::loop() {
    auto fail = [this](const std::string& error) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // a stop asked for is no failure
        }
        onStopped_(error);
    };
    // The earliest time the monitor may be looked at again: a frame time
    // after the last look that grabbed (or found damage on other monitors
    // only), on a cadence that does not drift.
    Clock::time_point next = Clock::now();
    Clock::time_point nextMonitorCheck = next + kMonitorCheck;
    int64_t lastWholeRead = 0;
    bool wholePending = true;  // the first frame goes out whatever the screen shows
    bool damagePending = false;
    while (waitForTick(next)) {
        Clock::time_point now = Clock::now();
        auto holdOff = [&] {
            auto frameTime = std::chrono::microseconds(std::max<int64_t>(1, 1000000 / fps_.load()));
            next += frameTime;
            // After a stall or an idle gap: a frame time from this look, no burst.
            if (next < now) next = now + frameTime;
        };

        auto moved = followServer(now, nextMonitorCheck);
        if (!moved) return fail(moved.error());
        wholePending = wholePending || *moved;
        // Damage seen by the looks that had no buffer stays pending.
        damagePending = damagePending || (damage_ && pumpedDamage_);
        pumpedDamage_ = false;

        int64_t pts = MediaTime::monotonicMicros();
        int64_t sinceWhole = pts - lastWholeRead;
        Read read;
        if (wholePending)
            read = Read::whole;
        else if (!damage_ || sinceWhole >= 2 * kRefreshMicros)
            read = Read::compare;  // also when damage has kept coming for a long while
        else if (damagePending)
            read = Read::damaged;
        else if (sinceWhole >= kRefreshMicros)
            read = Read::refresh;
        else {
            // Nothing changed: nothing to read, convert or send. Sleep until
            // the server reports something (or the refresh or monitor check
            // is due) and look at once then, if a frame time has passed.
            auto refreshDue = now + std::chrono::microseconds(kRefreshMicros - sinceWhole);
            if (!waitForActivity(std::min(refreshDue, nextMonitorCheck))) return;
            continue;
        }

        auto captured = captureFrame(read, pts);
        if (!captured) {
            if (watch_->connectionLost()) return fail("X connection lost");
            return fail(captured.error());
        }
        const Outcome outcome = *captured;
        // Without damage tracking every look is a comparison, so looks keep
        // to the rate; with it, a comparison that found nothing new leaves the
        // next change free to go out as soon as it is drawn. Damage that lay on
        // other monitors only keeps to the rate too: drawing there would
        // otherwise wake the thread as often as the server reports it.
        bool offMonitor = outcome == Outcome::unchanged && read == Read::damaged;
        if (outcome != Outcome::unchanged || !damage_ || offMonitor) holdOff();
        if (outcome == Outcome::noBuffer) continue;  // try again a frame time later
        // A whole read or a compare also covers every damage reported so far.
        damagePending = false;
        wholePending = false;
        if (read != Read::damaged) lastWholeRead = pts;
    }
}

Expected<bool> X11CaptureStream::followServer(Clock::time_point now,
                                              Clock::time_point& nextMonitorCheck) {
    auto lock = lockXlib();
    bool monitorsChanged = false;
    if (pumpEvents(monitorsChanged)) pumpedDamage_ = true;
    if (watch_->connectionLost()) return Failure{"X connection lost"};
    if (auto x11Error = watch_->take()) return Failure{*x11Error};
    if (!monitorsChanged && now < nextMonitorCheck) return false;
    nextMonitorCheck = now + kMonitorCheck;
    DisplaySource::Display before = monitor_;
    if (auto followed = followMonitor(); !followed) return Failure{followed.error()};
    bool moved = before.x != monitor_.x || before.y != monitor_.y;
    if (before.width != monitor_.width || before.height != monitor_.height) {
        auto ready = grabber_->setup(monitor_.width, monitor_.height, useShm_);
        if (!ready) return Failure{ready.error()};
        shm_ = grabber_->usesShm();
        freshness_.reset();
        moved = true;
    }
    return moved;
}

bool X11CaptureStream::pumpEvents(bool& monitorsChanged) {
    bool touched = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (damage_ && event.type == damageEventBase_ + XDamageNotify) {
            touched = true;  // where is asked for at the next read
        } else if (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            monitorsChanged = true;
        }
    }
    return touched;
}

Expected<void> X11CaptureStream::followMonitor() {
    auto monitors = listMonitors(display_);
    if (!monitors) return Failure{monitors.error()};
    auto found = std::find_if(monitors->begin(), monitors->end(),
                              [&](const auto& m) { return m.name == monitor_.name; });
    if (found == monitors->end() || found->width < 1 || found->height < 1)
        return Failure{"display gone: " + monitor_.name};
    monitor_ = *found;
    return {};
}

ChangePlan X11CaptureStream::takeDamage() {
    // Moves the damage gathered so far into the region and empties it, so
    // new drawing raises a new event.
    XDamageSubtract(display_, damage_, None, region_);
    int count = 0;
    XRectangle* boxes = XFixesFetchRegion(display_, region_, &count);
    std::vector<Rect> rects;
    for (int i = 0; i < count; ++i)
        rects.push_back(
            {boxes[i].x - monitor_.x, boxes[i].y - monitor_.y, boxes[i].width, boxes[i].height});
    if (boxes) XFree(boxes);
    return planChanges(rects, monitor_.width, monitor_.height);
}

Expected<X11CaptureStream::Outcome> X11CaptureStream::captureFrame(Read& read, int64_t ptsMicros) {
    // Taken before the damage is: a tick without a buffer leaves it pending.
    auto buffer = pool_->acquire();
    if (!buffer) {
        ++skipped_;
        return Outcome::noBuffer;
    }
    ++looks_;
    ChangePlan plan;
    plan.full = true;
    {
        auto lock = lockXlib();
        if (read == Read::damaged || read == Read::refresh) {
            // Damage reported since the tick looked is read as damage, so a
            // comparison never takes a small change's place.
            ChangePlan damaged = takeDamage();
            if (!damaged.empty()) {
                plan = std::move(damaged);
                read = Read::damaged;
            } else if (read == Read::damaged) {
                return Outcome::unchanged;  // drawn on another monitor only
            } else {
                read = Read::compare;
            }
        } else if (damage_) {
            XDamageSubtract(display_, damage_, None, None);
        }
        Expected<void> grabbed;
        if (read == Read::compare) {
            auto changed = grabber_->grabIfChanged(monitor_.x, monitor_.y);
            if (changed && !*changed) {
                ++unchanged_;
                return Outcome::unchanged;
            }
            if (!changed) grabbed = Failure{changed.error()};
        } else if (plan.full) {
            grabbed = grabber_->grab(monitor_.x, monitor_.y);
        } else {
            grabbed = grabber_->grabRects(monitor_.x, monitor_.y, plan.rects);
        }
        if (!grabbed) return Failure{grabbed.error()};
    }
    // The picture stays put until the next grab, which only this thread asks for.
    // Scaled output mixes neighbouring pixels across rectangle edges, so it is
    // converted whole; a scaled stream is the rarer case and gains less.
    bool sameSize = buffer->width == monitor_.width && buffer->height == monitor_.height;
    ChangePlan converted = sameSize ? plan : ChangePlan{true, {}};
    auto missed = freshness_.advance(buffer.get(), converted, monitor_.width, monitor_.height);
    if (missed)
        common::Nv12Converter::convertRects(grabber_->pixels(), grabber_->stride(), *missed,
                                            *buffer);
    else
        converter_.convert(grabber_->pixels(), grabber_->stride(), monitor_.width, monitor_.height,
                           *buffer);
    ++grabbed_;
    if (!plan.full) ++partial_;
    onFrame_(makeFrame(std::move(buffer), ptsMicros, 1000000,
                       {monitor_.x, monitor_.y, monitor_.width, monitor_.height}));
    return Outcome::sent;
}

}  // namespace x11
