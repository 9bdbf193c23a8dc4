/*
 * Runs one Wayland connection on a thread of its own. open() connects and reads the first globals
 * on the caller's thread, then starts run(), which from then on reads and dispatches the events.
 * Other threads hand it work through post(), postAt() or call(); the work waits in queue_, and an
 * eventfd wakes the loop. mutex_ guards the globals, the queue, the listener ids and the stop and
 * lost flags, while the listener maps are touched on the connection's thread alone and so need no
 * lock.
 */
#include "platform/wayland/WaylandConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>

#include "base/Log.h"

namespace wayland {

// Passes the registry's C callbacks on to the connection, which open() registers as `data`.
struct RegistryEvents {
    static void global(void* data, wl_registry*, uint32_t name, const char* interface,
                       uint32_t version) {
        static_cast<WaylandConnection*>(data)->onGlobal(name, interface, version);
    }
    static void globalRemove(void* data, wl_registry*, uint32_t name) {
        static_cast<WaylandConnection*>(data)->onGlobalRemoved(name);
    }
    static constexpr wl_registry_listener kListener = {global, globalRemove};
};

namespace {

std::string displayName() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name ? name : "wayland-0";
}

// Why the display broke, in one phrase.
std::string displayError(wl_display* display) {
    int error = wl_display_get_error(display);
    if (error != EPROTO) return std::strerror(error ? error : EPIPE);
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    return "protocol error " + std::to_string(code) + " on " +
           (interface ? interface->name : "an unknown object") + " " + std::to_string(id);
}

}  // namespace

// Each step can fail and return early; the destructor of `self` then cleans up just what was set
// up so far.
Expected<std::shared_ptr<WaylandConnection>> WaylandConnection::open() {
    std::shared_ptr<WaylandConnection> self(new WaylandConnection());
    self->display_ = wl_display_connect(nullptr);
    if (!self->display_)
        return Failure{"wayland: cannot connect to " + displayName() + ": " + std::strerror(errno)};
    self->registry_ = wl_display_get_registry(self->display_);
    wl_registry_add_listener(self->registry_, &RegistryEvents::kListener, self.get());
    // Done before the thread exists, so globals_ is already filled when the caller gets the
    // connection and bind() can be used at once.
    if (wl_display_roundtrip(self->display_) < 0)
        return Failure{"wayland: reading the globals of " + displayName() +
                       " failed: " + displayError(self->display_)};
    self->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wakeFd_ < 0)
        return Failure{std::string("wayland: eventfd failed: ") + std::strerror(errno)};
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    self->threadId_ = self->thread_.get_id();
    return self;
}

// Asks over a short connection of its own, so it needs no WaylandConnection object. False also
// when no compositor answers; an empty list is true once the globals could be read.
bool WaylandConnection::hasGlobals(const std::vector<std::string>& interfaces) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    std::set<std::string> advertised;
    static constexpr wl_registry_listener kCollect = {
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            static_cast<std::set<std::string>*>(data)->insert(interface);
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kCollect, &advertised);
    bool read = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return read && std::all_of(interfaces.begin(), interfaces.end(),
                               [&](const std::string& name) { return advertised.count(name); });
}

// The thread must have ended before the registry, the display and the eventfd go, because run()
// uses them. Work still queued is dropped. The last owner must let go on another thread, since a
// thread cannot join itself.
WaylandConnection::~WaylandConnection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void WaylandConnection::post(std::function<void()> work) {
    // The earliest possible time puts this ahead of all timed work; among themselves such entries
    // keep the order they were posted in.
    postAt(Clock::time_point::min(), std::move(work));
}

void WaylandConnection::postAt(Clock::time_point when, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // posted_ numbers the entries, which settles the order of those with equal times.
        queue_.push_back(Timed{when, posted_++, std::move(work)});
    }
    wake();
}

void WaylandConnection::call(const std::function<void()>& work) {
    // On the connection's own thread, waiting would block the very loop that has to run the work,
    // so it runs directly. Elsewhere the wait also keeps the captured references valid.
    if (onThread()) return work();
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

bool WaylandConnection::onThread() const {
    return std::this_thread::get_id() == threadId_;
}

void WaylandConnection::wake() {
    uint64_t one = 1;
    // Fails only when the counter is full, which wakes the thread as well.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void* WaylandConnection::bind(const wl_interface* interface, uint32_t maxVersion) {
    uint32_t name = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, global] : globals_) {
            if (global.interface == interface->name) {
                name = id;
                break;
            }
        }
    }
    // 0 stands for no match here, and the caller gets null.
    return name ? bindName(name, interface, maxVersion) : nullptr;
}

void* WaylandConnection::bindName(uint32_t name, const wl_interface* interface,
                                  uint32_t maxVersion) {
    uint32_t version = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = globals_.find(name);
        if (found == globals_.end() || found->second.interface != interface->name) return nullptr;
        // Binding above the advertised version is a protocol error, which would end the
        // connection. With 3 advertised and a maximum of 4, version 3 is bound.
        version = std::min(found->second.version, maxVersion);
    }
    return wl_registry_bind(registry_, name, interface, version);
}

void WaylandConnection::flush() {
    wl_display_flush(display_);
}

// True when the compositor has answered a sync request in time, which means it has handled the
// requests sent before it. On the connection's own thread this can only time out, as that thread
// has to send the request and dispatch the answer.
bool WaylandConnection::sync(std::chrono::milliseconds timeout) {
    // Shared, because the answer may come after the caller has timed out and left. The callback
    // owns a heap copy of the pointer and deletes it when it fires.
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    static constexpr wl_callback_listener kDone = {[](void* data, wl_callback* callback, uint32_t) {
        auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
        (*promise)->set_value();
        delete promise;
        wl_callback_destroy(callback);
    }};
    post([this, answered] {
        // On a lost connection nothing is sent, and the caller waits out the timeout and gets
        // false.
        if (lost()) return;
        wl_callback* callback = wl_display_sync(display_);
        wl_callback_add_listener(callback, &kDone,
                                 new std::shared_ptr<std::promise<void>>(answered));
    });
    return future.wait_for(timeout) == std::future_status::ready;
}

std::vector<WaylandConnection::Global> WaylandConnection::globals() const {
    std::lock_guard lock(mutex_);
    std::vector<Global> all;
    for (const auto& [name, global] : globals_) all.push_back(global);
    return all;
}

int WaylandConnection::addGlobalsListener(GlobalsListener listener) {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextListenerId_++;
    }
    // The replay and the registration are one piece of work on the thread that dispatches registry
    // events, so no global can slip in between and be missed or reported twice.
    call([&] {
        for (const auto& global : globals()) listener(global, true);
        globalsListeners_.emplace(id, std::move(listener));
    });
    return id;
}

int WaylandConnection::addLostListener(LostListener listener) {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextListenerId_++;
    }
    call([&] { lostListeners_.emplace(id, std::move(listener)); });
    return id;
}

void WaylandConnection::removeListener(int id) {
    call([&] {
        globalsListeners_.erase(id);
        lostListeners_.erase(id);
    });
}

bool WaylandConnection::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

void WaylandConnection::onGlobal(uint32_t name, const char* interface, uint32_t version) {
    Global global{name, interface, version};
    {
        std::lock_guard lock(mutex_);
        // Stored before the listeners are told, since they may call bindName() for it right away.
        globals_[name] = global;
    }
    auto listeners = globalsListeners_;  // a listener may remove itself
    for (const auto& [id, listener] : listeners)
        if (globalsListeners_.count(id)) listener(global, true);
}

void WaylandConnection::onGlobalRemoved(uint32_t name) {
    Global global;
    {
        std::lock_guard lock(mutex_);
        auto found = globals_.find(name);
        if (found == globals_.end()) return;
        // Listeners get a copy, because the entry is erased before they hear of it; bindName()
        // with this name returns null from then on.
        global = found->second;
        globals_.erase(found);
    }
    auto listeners = globalsListeners_;
    for (const auto& [id, listener] : listeners)
        if (globalsListeners_.count(id)) listener(global, false);
}

void WaylandConnection::markLost(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // The loss is reported once, and the flag is never cleared.
        if (lost_) return;
        lost_ = true;
    }
    vqLog("wayland: the connection to " + displayName() + " is lost: " + why);
    auto listeners = lostListeners_;
    for (const auto& [id, listener] : listeners)
        if (lostListeners_.count(id)) listener(why);
}

// Runs what is due, one entry at a time, earliest first. The lock is released around each entry,
// so the work itself may post more; what it posts for at once still runs before this returns.
void WaylandConnection::runDueWork() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.empty()) return;
            auto first =
                std::min_element(queue_.begin(), queue_.end(), [](const Timed& a, const Timed& b) {
                    return a.when != b.when ? a.when < b.when : a.order < b.order;
                });
            if (first->when > Clock::now()) return;
            work = std::move(first->work);
            queue_.erase(first);
        }
        work();
    }
}

// The event loop: run due work, send pending requests, sleep in poll, then read and dispatch.
// After a loss it keeps running queued work, so call() and the destructor still get through. Each
// successful wl_display_prepare_read must be ended by a read or a cancel on every path.
void WaylandConnection::run() {
    const int displayFd = wl_display_get_fd(display_);
    for (;;) {
        runDueWork();
        // With nothing queued, -1 lets poll sleep until the eventfd or the socket wakes it.
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (const auto& timed : queue_) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(timed.when - Clock::now());
                int ms = int(std::max<int64_t>(0, wait.count()));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        }
        const bool connected = !lost();
        bool reading = false;
        bool wantWrite = false;
        if (connected) {
            // Events already queued are dispatched before the thread may read more.
            while (wl_display_prepare_read(display_) != 0) {
                // A failure leaves the display's error set, which the check below picks up; no
                // read is prepared at that point, so there is none to cancel.
                if (wl_display_dispatch_pending(display_) < 0) break;
            }
            if (wl_display_get_error(display_)) {
                markLost(displayError(display_));
                continue;
            }
            reading = true;
            if (wl_display_flush(display_) < 0) {
                if (errno != EAGAIN) {
                    wl_display_cancel_read(display_);
                    markLost(displayError(display_));
                    continue;
                }
                wantWrite = true;  // the socket is full: wait until it takes more
            }
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                         {displayFd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
        // A broken socket would keep reporting itself ready and make the loop spin, so after a
        // loss only the eventfd is polled.
        int ready = ::poll(fds, connected ? 2 : 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            vqLog(std::string("wayland: poll failed: ") + std::strerror(errno));
            if (reading) wl_display_cancel_read(display_);
            // The short pause keeps a poll that fails again and again from using up a processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            // Reading resets the counter, however many wakes it holds; otherwise the next poll
            // would return at once. The work was queued before the wake, so the next round finds
            // it.
            [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
        }
        if (!reading) continue;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display_) < 0) {
                markLost(displayError(display_));
                continue;
            }
        } else {
            // Woken by the eventfd, the timeout or room to write: there is nothing to read, so the
            // prepared read is given back.
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) markLost(displayError(display_));
    }
}

}  // namespace wayland
