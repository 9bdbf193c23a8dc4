#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"

struct wl_display;
struct wl_interface;
struct wl_registry;

namespace wayland {

// One client connection to the compositor named by $WAYLAND_DISPLAY, with its
// own thread that reads and dispatches the compositor's events (poll on the
// display's socket and on an eventfd that wakes it for posted work and for the
// stop). libwayland lets any thread send requests, but dispatching from two
// threads races, so the rule here is simpler: every Wayland call on this
// connection's objects, and every listener, runs on its thread. Other threads
// hand work over with post() / call().
class WaylandConnection {
public:
    struct Global {
        uint32_t name = 0;
        std::string interface;
        uint32_t version = 0;
    };
    // On the connection's thread: a global came (added) or went.
    using GlobalsListener = std::function<void(const Global& global, bool added)>;
    // On the connection's thread, once: the compositor went away or broke the connection.
    using LostListener = std::function<void(const std::string& why)>;
    using Clock = std::chrono::steady_clock;

    // Connects, reads the globals (one roundtrip) and starts the thread.
    static Expected<std::shared_ptr<WaylandConnection>> open();
    // Whether the compositor advertises every one of `interfaces`: one short
    // connection with one roundtrip, no thread. False without a compositor.
    static bool hasGlobals(const std::vector<std::string>& interfaces);

    // Stops and joins the thread, then disconnects. Objects made on the
    // connection must be destroyed before (their owners hold a shared_ptr).
    // The last reference must never go on the connection's own thread (it
    // cannot join itself): work posted there holds weak or plain references.
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Runs `work` on the connection's thread, soon (in posting order), or not
    // at all when the connection is being destroyed.
    void post(std::function<void()> work);
    // Runs `work` there no sooner than `when`.
    void postAt(Clock::time_point when, std::function<void()> work);
    // Runs `work` there and waits for it; runs it at once when already there.
    void call(const std::function<void()>& work);
    bool onThread() const;

    // Connection thread only. The proxy of the first global of `interface`'s
    // name, bound at min(advertised, maxVersion), or null when there is none.
    void* bind(const wl_interface* interface, uint32_t maxVersion);
    // Connection thread only: binds the global `name`.
    void* bindName(uint32_t name, const wl_interface* interface, uint32_t maxVersion);
    // Connection thread only: sends what is queued now rather than at the next wake.
    void flush();
    // Off the connection's thread: waits until the compositor has answered
    // every request sent before (false after `timeout`, or when it is gone).
    bool sync(std::chrono::milliseconds timeout);

    // Any thread: the globals advertised now.
    std::vector<Global> globals() const;
    // The listener is called on the connection's thread: for every global
    // already there (added), then for each change. Returns an id for removal.
    int addGlobalsListener(GlobalsListener listener);
    int addLostListener(LostListener listener);
    // After it returns the listener is never called again (off the thread it
    // waits for the thread, so a call in progress has ended).
    void removeListener(int id);
    // Whether the compositor is gone.
    bool lost() const;

private:
    struct Timed {
        Clock::time_point when;
        uint64_t order = 0;
        std::function<void()> work;
    };

    WaylandConnection() = default;
    void run();
    void runDueWork();
    void wake();
    void markLost(const std::string& why);
    void onGlobal(uint32_t name, const char* interface, uint32_t version);
    void onGlobalRemoved(uint32_t name);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
    std::thread::id threadId_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool lost_ = false;
    std::vector<Timed> queue_;  // posted work, run in (when, order)
    uint64_t posted_ = 0;
    std::map<uint32_t, Global> globals_;
    int nextListenerId_ = 1;
    // Connection thread only.
    std::map<int, GlobalsListener> globalsListeners_;
    std::map<int, LostListener> lostListeners_;

    friend struct RegistryEvents;
};

}  // namespace wayland
