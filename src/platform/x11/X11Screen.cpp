/*
 * One thread owns the X connection and keeps the latest monitor list, which readers copy under
 * mutex_. run() opens a connection and hands it to follow(), which calls refresh() when an event,
 * a reader or the timer asks for a listing, and returns once the connection is lost or a stop is
 * requested. Results and failures both go through publish(), which counts them and wakes waiting
 * readers. The eventfd cuts the thread's sleep short for a relist or a stop.
 */
#include "platform/x11/X11Screen.h"

#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Monitors.h"

namespace x11 {
namespace {

// Monitor changes that come without an event are picked up this often.
constexpr std::chrono::milliseconds kRelist{2000};
constexpr std::chrono::milliseconds kRetry{1000};

}  // namespace

X11Screen::X11Screen(std::string displayName, bool headless)
    : displayName_(std::move(displayName)), headless_(headless) {
    initThreads();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) vqLog("X screen watch: eventfd failed, stops take up to a second");
    thread_ = std::thread([this] { run(); });
}

X11Screen::~X11Screen() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    // Joined before the close, because the thread polls wakeFd_ until it ends.
    thread_.join();
    if (wakeFd_ >= 0) close(wakeFd_);
}

MainDisplay::Area X11Screen::area() {
    std::lock_guard lock(mutex_);
    if (!monitors_ || monitors_->empty()) return {};
    const auto& main = monitors_->front();
    return {double(main.width), double(main.height), double(main.x), double(main.y)};
}

void X11Screen::wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

Expected<std::vector<DisplaySource::Display>> X11Screen::monitors(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // With 7 listings so far, this waits for the 8th. A failed attempt counts too, so without a
    // server the reader gets the reason instead of sitting out the limit.
    const uint64_t target = listings_ + 1;
    relist_ = true;
    lock.unlock();
    wake();
    lock.lock();
    listed_.wait_for(lock, limit, [&] { return listings_ >= target; });
    return monitors_;
}

uint64_t X11Screen::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

void X11Screen::publish(Expected<std::vector<DisplaySource::Display>> listed) {
    {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(listed);
        // Raised under the same lock as the list, so a reader that sees the new count also gets
        // the new list.
        ++listings_;
    }
    listed_.notify_all();
}

void X11Screen::wait(int xfd, std::chrono::milliseconds timeout) {
    // poll() ignores a negative descriptor, so without an eventfd only X and the timeout end the
    // sleep. Reading the counter resets it; otherwise every later poll would return at once.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {xfd, POLLIN, 0}};
    if (poll(fds, xfd >= 0 ? 2 : 1, int(timeout.count())) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
    }
}

void X11Screen::run() {
    std::string lastError;
    bool quiet = headless_;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        auto connection = Connection::open(displayName_);
        if (connection) {
            lastError.clear();
            follow(**connection);
            continue;
        }
        const std::string& error = connection.error();
        if (error != lastError && !quiet) vqLog("X screen watch: " + error);  // once per cause
        quiet = false;
        // Remembered even when not logged, so a headless start stays silent about the same cause
        // until it changes or a connection succeeds.
        lastError = error;
        publish(Failure{error});
        wait(-1, kRetry);
    }
}

void X11Screen::follow(Connection& connection) {
    ::Display* display = connection.display();
    int eventBase = -1;
    {
        auto lock = lockXlib();
        int errorBase = 0;
        if (XRRQueryExtension(display, &eventBase, &errorBase))
            XRRSelectInput(
                display, DefaultRootWindow(display),
                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        else
            eventBase = -1;
    }
    auto nextList = std::chrono::steady_clock::now();
    for (;;) {
        bool changed = std::chrono::steady_clock::now() >= nextList;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            changed = changed || std::exchange(relist_, false);
        }
        {
            auto lock = lockXlib();
            // Events already in Xlib's queue no longer make the socket readable, so the queue is
            // emptied before wait(); otherwise they would lie unseen until the timeout.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (eventBase < 0) continue;
                // Updates the screen size Xlib caches, which listMonitors() reads through
                // DisplayWidth when RandR is older than 1.5.
                if (event.type == eventBase + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
                if (event.type == eventBase + RRScreenChangeNotify ||
                    event.type == eventBase + RRNotify)
                    changed = true;
            }
        }
        if (connection.watch().connectionLost()) {
            vqLog("X screen watch: X connection lost");
            publish(Failure{"X connection lost"});
            return;
        }
        if (changed) {
            if (!refresh(connection)) return;
            nextList = std::chrono::steady_clock::now() + kRelist;
            continue;  // the listing may have queued events of its own
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextList - std::chrono::steady_clock::now());
        // An overdue time is negative, which poll() takes as no timeout at all, and 0.4 ms is cut
        // to 0, which would spin; the floor of 1 ms prevents both.
        wait(ConnectionNumber(display), std::max(left, std::chrono::milliseconds(1)));
    }
}

bool X11Screen::refresh(Connection& connection) {
    auto xlib = lockXlib();
    auto listed = listMonitors(connection.display());
    // An X error during the listing makes it worthless.
    if (auto failed = connection.watch().take(); listed && failed) listed = Failure{*failed};
    // Released before publish(), so this class never holds the Xlib lock and mutex_ together.
    xlib.unlock();
    if (connection.watch().connectionLost()) {
        vqLog("X screen watch: X connection lost");
        publish(Failure{"X connection lost"});
        return false;
    }
    publish(std::move(listed));
    return true;
}

}  // namespace x11
